# cmake -P: installs the build BUILD_DIR into WORK_DIR/prefix, checks what was installed and
# runs the installed program, then checks the installed headers against the installed library
# (QelCheckHeaders.cmake: every function and global they declare links) and builds the example
# programs of EXAMPLE_DIR against the prefix and runs them: with the compiler flags of
# `pkg-config --cflags --libs qel`, and as a CMake project with find_package(qel), which also
# compiles every installed header on its own, as C++ and, but for those docs/installing.md says
# need C++, as C. Under a sanitizer build (SANITIZE) the programs are built with the same sanitizers: the
# instrumented library needs their runtime loaded first.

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

# The library with its link, the headers with their paths from the source root and no
# internal ones, the package files and the program.
foreach(file ${LIBDIR}/libqel.so.1 ${INCLUDEDIR}/type/QelText.h ${INCLUDEDIR}/platform/QelExport.h
             ${INCLUDEDIR}/type/list/QelList_QelReal.h ${INCLUDEDIR}/platform/gl/QelGlContext.h
             ${INCLUDEDIR}/platform/gl/QelGlPool.h ${LIBDIR}/pkgconfig/qel.pc
             ${LIBDIR}/cmake/qel/qelConfig.cmake ${BINDIR}/SorvanePnTvnm)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} was not installed")
  endif()
endforeach()
file(READ_SYMLINK ${prefix}/${LIBDIR}/libqel.so link)
if(NOT link STREQUAL "libqel.so.1")
  message(FATAL_ERROR "lib/libqel.so links to '${link}', not libqel.so.1")
endif()
file(GLOB_RECURSE internal RELATIVE ${prefix} ${prefix}/${INCLUDEDIR}/*.hh ${prefix}/${INCLUDEDIR}/*.cc)
if(internal)
  message(FATAL_ERROR "internal files were installed: ${internal}")
endif()

# The installed program finds the installed library and its licence texts.
run("the installed program" ${prefix}/${BINDIR}/SorvanePnTvnm --qel-licenses)
if(NOT output MATCHES "^This composition may include software licensed under the following terms:")
  message(FATAL_ERROR "the installed program printed no licence listing:\n${output}")
endif()

# Every function and global the installed headers declare links against the installed library.
run("checking the installed headers against the installed library" ${CMAKE_COMMAND}
    -DINCLUDE_DIR=${prefix}/${INCLUDEDIR} -DLIB_DIR=${prefix}/${LIBDIR} -DTOOL=${TOOL}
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
file(GLOB_RECURSE headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*.h)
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

# pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs qel)
separate_arguments(flags UNIX_COMMAND "${output}")
if(NOT "-I${prefix}/${LIBDIR}/pkgconfig/../../${INCLUDEDIR}" IN_LIST flags AND NOT "-I${prefix}/${INCLUDEDIR}" IN_LIST flags)
  message(FATAL_ERROR "pkg-config's flags do not name the installed include folder: ${output}")
endif()
run("building the C example with pkg-config's flags"
    ${C_COMPILER} -o ${WORK_DIR}/example-pkg-config ${EXAMPLE_DIR}/example.c ${flags} ${sanitize}
    -Wl,-rpath,${prefix}/${LIBDIR})
run_example("the C example built with pkg-config's flags" ${WORK_DIR}/example-pkg-config)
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
run("building the examples and every installed header with find_package(qel)"
    ${CMAKE_COMMAND} --build ${WORK_DIR}/example-cmake)
run_example("the C example built with find_package(qel)" ${WORK_DIR}/example-cmake/example)
message(STATUS "${output}")
run_example("the C++ example built with find_package(qel)" ${WORK_DIR}/example-cmake/draw)
message(STATUS "${output}")
