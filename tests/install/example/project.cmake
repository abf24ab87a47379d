# The example program built against the installed library's CMake package (QelInstall.cmake
# copies this file into its folder as CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)
project(qel_example LANGUAGES C)

find_package(qel 1 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE qel::qel)
