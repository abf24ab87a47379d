# cmake -P: installs the build BUILD_DIR into WORK_DIR/prefix and checks what was installed
# where: the headers in HEADERDIR (the project's folder, alone under INCLUDEDIR), the program
# and the frames command in BINDIR, the licence texts in LICENSEDIR, one version (VERSION) in
# the library's name, qel.pc and the CMake package. It runs the installed frames command, which
# must find the installed program beside it however it is called (its PNG read back with
# PNG_PIXELS), and the installed program's licence listing; then checks the installed headers
# against the installed library (QelCheckHeaders.cmake: every function and global they declare
# links) and builds the example programs of EXAMPLE_DIR against the prefix and runs them: with
# the compiler flags of `pkg-config --cflags --libs qel` (and of --static), and as a CMake
# project with find_package(qel), which also compiles every installed header on its own, as
# C++17 and, but for those docs/installing.md says need C++, as C. The program that
# docs/installing.md shows is built with pkg-config's flags and run, and must print what the
# page says it prints. Under a sanitizer build
# (SANITIZE) the programs are built with the same sanitizers: the instrumented library needs
# their runtime loaded first.

cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result STREQUAL "0")
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${what} failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
  set(errors "${err}" PARENT_SCOPE)
endfunction()

# Runs an example program: it must succeed, and the pools must not have been handed a release
# of a buffer or texture without a reference (a double release), nor a buffer not theirs.
function(run_example what program)
  run("${what}" ${program})
  foreach(misuse "released without a reference" "isn't from the buffer pool")
    string(FIND "${errors}" "${misuse}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${what}: the GL pools were misused:\n${errors}")
    endif()
  endforeach()
  set(output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("installing the build" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

# The library with its link, the headers in the project's folder with their paths from the
# source root and no internal ones, the package files, the program and the frames command.
foreach(file ${LIBDIR}/libqel.so.${major} ${HEADERDIR}/type/QelText.h ${HEADERDIR}/platform/QelExport.h
             ${HEADERDIR}/type/list/QelList_QelReal.h ${HEADERDIR}/platform/gl/QelGlContext.h
             ${HEADERDIR}/platform/gl/QelGlPool.h ${LIBDIR}/pkgconfig/qel.pc
             ${LIBDIR}/cmake/qel/qelConfig.cmake ${BINDIR}/SorvanePnTvnm ${BINDIR}/qel-frames)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
file(READ_SYMLINK ${prefix}/${LIBDIR}/libqel.so link)
if(NOT link STREQUAL "libqel.so.${major}")
  message(FATAL_ERROR "lib/libqel.so links to '${link}', not libqel.so.${major}")
endif()
file(GLOB_RECURSE internal RELATIVE ${prefix} ${prefix}/${INCLUDEDIR}/*.hh ${prefix}/${INCLUDEDIR}/*.cc)
if(internal)
  message(FATAL_ERROR "internal files were installed: ${internal}")
endif()
# Nothing of the project's at the top of the include folder, where other packages' are.
file(GLOB top RELATIVE ${prefix}/${INCLUDEDIR} LIST_DIRECTORIES true ${prefix}/${INCLUDEDIR}/*)
file(RELATIVE_PATH own ${prefix}/${INCLUDEDIR} ${prefix}/${HEADERDIR})
if(NOT top STREQUAL own)
  message(FATAL_ERROR "${INCLUDEDIR}/ holds ${top}, not only ${own}/")
endif()
# The programs' folder holds the programs and nothing else.
file(GLOB programs RELATIVE ${prefix}/${BINDIR} LIST_DIRECTORIES true ${prefix}/${BINDIR}/*)
list(SORT programs)
if(NOT programs STREQUAL "SorvanePnTvnm;qel-frames")
  message(FATAL_ERROR "${BINDIR}/ holds ${programs}, not the program and qel-frames alone")
endif()

# The installed frames command runs the installed program beside it: called by a relative
# path from its folder, and by its name through a link in another folder on the PATH. Its
# frame is the default shader's picture: red grows to the right, green to the top, opaque.
function(check_frame what png)
  run("reading back the PNG file of ${what}" ${PNG_PIXELS} ${png} 0,18 63,18 32,0 32,35)
  string(REPLACE "\n" ";" lines "${output}")
  list(GET lines 0 size)
  if(NOT size STREQUAL "64 36")
    message(FATAL_ERROR "${what}: the frame is ${size}, not 64 36")
  endif()
  foreach(index 1 2 3 4)
    list(GET lines ${index} pixel)
    string(REPLACE " " ";" pixel "${pixel}")
    list(GET pixel 0 red_${index})
    list(GET pixel 1 green_${index})
    list(GET pixel 3 alpha_${index})
  endforeach()
  if(NOT red_1 LESS red_2 OR NOT green_3 GREATER green_4 OR NOT alpha_1 EQUAL 255)
    message(FATAL_ERROR "${what}: the frame is not the shader's picture:\n${output}")
  endif()
endfunction()
set(frames_options --frames 1 --width 64 --height 36)
execute_process(COMMAND ./qel-frames ${frames_options} --output ${WORK_DIR}/frames-relative
  WORKING_DIRECTORY ${prefix}/${BINDIR} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "the installed qel-frames called as ./qel-frames failed (${result}):\n${out}\n${err}")
endif()
check_frame("./qel-frames" ${WORK_DIR}/frames-relative/frame-0001.png)
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
file(CREATE_LINK ${prefix}/${BINDIR}/qel-frames ${WORK_DIR}/elsewhere/qel-frames SYMBOLIC)
set(path "$ENV{PATH}")
set(ENV{PATH} "${WORK_DIR}/elsewhere:${path}")
run("the installed qel-frames through a link on the PATH" qel-frames ${frames_options}
    --output ${WORK_DIR}/frames-linked)
set(ENV{PATH} "${path}")
check_frame("qel-frames through a link" ${WORK_DIR}/frames-linked/frame-0001.png)
# With the installed program gone, the command names the one it looked for.
file(RENAME ${prefix}/${BINDIR}/SorvanePnTvnm ${WORK_DIR}/SorvanePnTvnm)
execute_process(COMMAND ${prefix}/${BINDIR}/qel-frames ${frames_options} --output ${WORK_DIR}/frames-none
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(RENAME ${WORK_DIR}/SorvanePnTvnm ${prefix}/${BINDIR}/SorvanePnTvnm)
file(REAL_PATH ${prefix}/${BINDIR}/SorvanePnTvnm expected_program)
string(FIND "${err}" "${expected_program}" at)
if(result STREQUAL "0" OR at EQUAL -1)
  message(FATAL_ERROR "without the installed program, qel-frames did not name ${expected_program} (${result}):\n${err}")
endif()

# The installed program lists the installed licence texts, one section for each.
file(GLOB licenses RELATIVE ${prefix}/${LICENSEDIR} ${prefix}/${LICENSEDIR}/*)
if(NOT licenses)
  message(FATAL_ERROR "no licence texts were installed in ${LICENSEDIR}")
endif()
run("the installed program" ${prefix}/${BINDIR}/SorvanePnTvnm --qel-licenses)
if(NOT output MATCHES "^This composition may include software licensed under the following terms:\n\n===")
  message(FATAL_ERROR "the installed program printed no licence texts:\n${output}")
endif()
foreach(name ${licenses})
  file(READ ${prefix}/${LICENSEDIR}/${name} text)
  string(FIND "${output}" "=== ${name} =====================================================\n\n${text}\n\n\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed program's licence listing has no section for ${name}:\n${output}")
  endif()
endforeach()

# Every function and global the installed headers declare links against the installed library.
run("checking the installed headers against the installed library" ${CMAKE_COMMAND}
    -DINCLUDE_DIR=${prefix}/${HEADERDIR} -DLIB_DIR=${prefix}/${LIBDIR} -DTOOL=${TOOL}
    -DCXX_COMPILER=${CXX_COMPILER} -DWORK_DIR=${WORK_DIR}/headers -DSANITIZE=${SANITIZE}
    -P ${CHECK_HEADERS})
message(STATUS "${output}")

# The headers docs/installing.md says need C++: its sentence "Every installed header is C, but for
# these ..." and the names in backticks up to the paragraph's end. Each must be installed.
file(READ ${INSTALLING_DOC} installing)
string(REGEX MATCH "\nEvery installed header is C, but for these[^\n]*(\n[^\n]+)*" paragraph "${installing}")
string(REGEX MATCHALL "`[^`]+\\.h`" names "${paragraph}")
set(cxx_headers "")
foreach(name ${names})
  string(REPLACE "`" "" name "${name}")
  list(APPEND cxx_headers ${name})
endforeach()
if(NOT cxx_headers)
  message(FATAL_ERROR "docs/installing.md does not say which installed headers need C++")
endif()
file(GLOB_RECURSE headers RELATIVE ${prefix}/${HEADERDIR} ${prefix}/${HEADERDIR}/*.h)
list(SORT headers)
foreach(header ${cxx_headers})
  if(NOT header IN_LIST headers)
    message(FATAL_ERROR "docs/installing.md says ${header} needs C++, but no such header is installed")
  endif()
endforeach()

set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()

# pkg-config: the project's include folder and the public requirements' flags (gl, json-c),
# with libzmq's own include folder for the header that includes <zmq.h>; none of what the
# libraries libqel.so links privately would bring (libzmq's requirements' include folders).
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --modversion qel)
string(STRIP "${output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion qel gives ${pc_version}, not the project's ${VERSION}")
endif()
run("pkg-config" ${PKG_CONFIG} --cflags gl json-c)
separate_arguments(public_cflags UNIX_COMMAND "${output}")
run("pkg-config" ${PKG_CONFIG} --variable=includedir libzmq)
string(STRIP "${output}" zmq_include)
run("pkg-config" ${PKG_CONFIG} --cflags qel)
separate_arguments(cflags UNIX_COMMAND "${output}")
file(REAL_PATH ${prefix}/${HEADERDIR} header_dir)
set(names_header_dir FALSE)
foreach(flag ${cflags})
  if(flag MATCHES "^-I(.+)$")
    file(REAL_PATH "${CMAKE_MATCH_1}" dir)
    if(dir STREQUAL header_dir)
      set(names_header_dir TRUE)
      continue()
    endif()
  endif()
  if(NOT flag IN_LIST public_cflags AND NOT flag STREQUAL "-I${zmq_include}")
    message(FATAL_ERROR "pkg-config --cflags qel gives ${flag}, which is neither qel's nor a public requirement's: ${cflags}")
  endif()
endforeach()
if(NOT names_header_dir)
  message(FATAL_ERROR "pkg-config --cflags qel does not name ${HEADERDIR}: ${cflags}")
endif()

run("pkg-config" ${PKG_CONFIG} --cflags --libs qel)
separate_arguments(flags UNIX_COMMAND "${output}")
run("pkg-config" ${PKG_CONFIG} --cflags --static --libs qel)
separate_arguments(static_flags UNIX_COMMAND "${output}")
foreach(kind "" static)
  if(kind)
    set(with "pkg-config's --static flags")
    set(kind_flags ${static_flags})
    set(suffix -static-flags)
  else()
    set(with "pkg-config's flags")
    set(kind_flags ${flags})
    set(suffix "")
  endif()
  run("building the C example with ${with}"
      ${C_COMPILER} -o ${WORK_DIR}/example-pkg-config${suffix} ${EXAMPLE_DIR}/example.c ${kind_flags} ${sanitize}
      -Wl,-rpath,${prefix}/${LIBDIR})
  run_example("the C example built with ${with}" ${WORK_DIR}/example-pkg-config${suffix})
endforeach()
# The first program of docs/installing.md: the first indented block of its section is the
# program, the second what it prints.
function(indented_block text out rest)
  string(REGEX MATCH "\n\n(    [^\n]*(\n+    [^\n]*)*)" block "${text}")
  if(NOT block)
    message(FATAL_ERROR "docs/installing.md's first program: an indented block is missing")
  endif()
  string(FIND "${text}" "${block}" at)
  string(LENGTH "${block}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${text}" ${after} -1 remainder)
  string(REPLACE "\n    " "\n" block "${block}")
  string(REGEX REPLACE "^\n\n" "" block "${block}")
  set(${out} "${block}\n" PARENT_SCOPE)
  set(${rest} "${remainder}" PARENT_SCOPE)
endfunction()
string(FIND "${installing}" "\n## A first program\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "docs/installing.md has no section \"A first program\"")
endif()
string(SUBSTRING "${installing}" ${at} -1 section)
string(SUBSTRING "${section}" 1 -1 section)
string(FIND "${section}" "\n## " end)
string(SUBSTRING "${section}" 0 ${end} section)
indented_block("${section}" first_program section)
indented_block("${section}" first_output section)
file(WRITE ${WORK_DIR}/first.c "${first_program}")
run("building the first program of docs/installing.md with pkg-config's flags"
    ${C_COMPILER} -o ${WORK_DIR}/first ${WORK_DIR}/first.c ${flags} ${sanitize} -Wl,-rpath,${prefix}/${LIBDIR})
run("the first program of docs/installing.md" ${WORK_DIR}/first)
if(NOT output STREQUAL first_output OR NOT errors STREQUAL "")
  message(FATAL_ERROR "the first program of docs/installing.md printed\n${output}\n(and on standard error\n"
    "${errors})\nwhere the page says it prints\n${first_output}")
endif()

run("building the C++ example with pkg-config's flags"
    ${CXX_COMPILER} -std=c++20 -o ${WORK_DIR}/draw-pkg-config ${EXAMPLE_DIR}/draw.cc ${flags} ${sanitize}
    -Wl,-rpath,${prefix}/${LIBDIR})
run_example("the C++ example built with pkg-config's flags" ${WORK_DIR}/draw-pkg-config)

# CMake. The project file is copied in as CMakeLists.txt: one under tests/ would be taken for
# a test folder of this build.
file(COPY ${EXAMPLE_DIR}/example.c ${EXAMPLE_DIR}/draw.cc DESTINATION ${WORK_DIR}/example-source)
configure_file(${EXAMPLE_DIR}/project.cmake ${WORK_DIR}/example-source/CMakeLists.txt COPYONLY)
string(REPLACE ";" " " sanitize_flags "${sanitize}")
# The header lists go over the command line with commas (a semicolon would split the argument).
string(REPLACE ";" "," header_list "${headers}")
string(REPLACE ";" "," cxx_header_list "${cxx_headers}")
run("configuring the example with find_package(qel)"
    ${CMAKE_COMMAND} -S ${WORK_DIR}/example-source -B ${WORK_DIR}/example-cmake -G ${GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_C_FLAGS=${sanitize_flags}"
    "-DCMAKE_CXX_FLAGS=${sanitize_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}"
    -DQEL_HEADERS=${header_list} -DQEL_CXX_HEADERS=${cxx_header_list})
file(STRINGS ${WORK_DIR}/example-cmake/CMakeCache.txt found REGEX "^qel_DIR:")
if(NOT found STREQUAL "qel_DIR:PATH=${prefix}/${LIBDIR}/cmake/qel")
  message(FATAL_ERROR "find_package(qel) found another package: ${found}")
endif()
file(READ ${WORK_DIR}/example-cmake/qel-version.txt cmake_version)
if(NOT cmake_version STREQUAL VERSION)
  message(FATAL_ERROR "find_package(qel) gives version ${cmake_version}, not the project's ${VERSION}")
endif()
run("building the examples and every installed header with find_package(qel)"
    ${CMAKE_COMMAND} --build ${WORK_DIR}/example-cmake)
run_example("the C example built with find_package(qel)" ${WORK_DIR}/example-cmake/example)
message(STATUS "${output}")
run_example("the C++ example built with find_package(qel)" ${WORK_DIR}/example-cmake/draw)
message(STATUS "${output}")
