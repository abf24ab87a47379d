# The example programs built against the installed library's CMake package (QelInstall.cmake
# copies this file into its folder as CMakeLists.txt), and every installed header compiled on
# its own: as C++17 (the oldest standard docs/installing.md says they take), and as C but for
# those that need C++. QelInstall.cmake passes the installed
# headers (QEL_HEADERS) and those that need C++ (QEL_CXX_HEADERS), each list with commas.
cmake_minimum_required(VERSION 3.25)
project(qel_example LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

find_package(qel 1 REQUIRED)
# The version the package gives, for QelInstall.cmake to hold against qel.pc's.
file(WRITE ${CMAKE_BINARY_DIR}/qel-version.txt "${qel_VERSION}")
add_executable(example example.c)
target_link_libraries(example PRIVATE qel::qel)
add_executable(draw draw.cc)
target_link_libraries(draw PRIVATE qel::qel)

string(REPLACE "," ";" QEL_HEADERS "${QEL_HEADERS}")
string(REPLACE "," ";" QEL_CXX_HEADERS "${QEL_CXX_HEADERS}")
set(c_sources "")
set(cxx_sources "")
foreach(header ${QEL_HEADERS})
  string(MAKE_C_IDENTIFIER ${header} name)
  file(WRITE ${CMAKE_BINARY_DIR}/headers/${name}.cc "#include \"${header}\"\n")
  list(APPEND cxx_sources ${CMAKE_BINARY_DIR}/headers/${name}.cc)
  if(NOT header IN_LIST QEL_CXX_HEADERS)
    file(WRITE ${CMAKE_BINARY_DIR}/headers/${name}.c "#include \"${header}\"\n")
    list(APPEND c_sources ${CMAKE_BINARY_DIR}/headers/${name}.c)
  endif()
endforeach()
add_library(headers_as_cxx OBJECT ${cxx_sources})
add_library(headers_as_c OBJECT ${c_sources})
set_target_properties(headers_as_cxx PROPERTIES CXX_STANDARD 17 CXX_EXTENSIONS OFF)
foreach(target headers_as_cxx headers_as_c)
  target_link_libraries(${target} PRIVATE qel::qel)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endforeach()
