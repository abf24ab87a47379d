# cmake -P: checks that every function and global the headers under INCLUDE_DIR declare links
# against the library in LIB_DIR (libqel.so), as a program built outside the tree sees them.
#   cmake -DINCLUDE_DIR=<prefix>/include -DLIB_DIR=<prefix>/lib -DTOOL=<qel_header_declarations>
#         -DCXX_COMPILER=<c++> -DWORK_DIR=<scratch folder> [-DSANITIZE=address,undefined]
#         -P QelCheckHeaders.cmake
# The headers are preprocessed together; TOOL lists their declarations and writes a program that
# takes the address of each function and global (QelHeaderDeclarations.cc); the program is built
# with the include folder and the library alone, and run. A declaration the library does not
# export fails the link: the check names it with the header and line that declare it. Exits with
# an error on any failure; prints one line when all is well.

cmake_minimum_required(VERSION 3.25)

function(fail what output)
  message(FATAL_ERROR "${what}\n${output}")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(GLOB_RECURSE headers RELATIVE ${INCLUDE_DIR} ${INCLUDE_DIR}/*.h)
list(SORT headers)
set(text "")
foreach(header ${headers})
  string(APPEND text "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK_DIR}/headers.cc "${text}")

execute_process(COMMAND ${CXX_COMPILER} -std=c++20 -E -I${INCLUDE_DIR} ${WORK_DIR}/headers.cc -o ${WORK_DIR}/headers.ii
  RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  fail("The headers under ${INCLUDE_DIR} don't preprocess together:" "${err}")
endif()

execute_process(COMMAND ${TOOL} ${INCLUDE_DIR} ${WORK_DIR}/headers.ii
    --list ${WORK_DIR}/declarations.txt --program ${WORK_DIR}/addresses.cc
  RESULT_VARIABLE result ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  fail("Declarations in the headers that the check can't reach (${TOOL}: ${result}):" "${err}")
endif()

set(sanitize "")
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE} -fno-omit-frame-pointer)
endif()
execute_process(COMMAND ${CXX_COMPILER} -std=c++20 -I${INCLUDE_DIR} ${WORK_DIR}/addresses.cc -o ${WORK_DIR}/addresses
    ${sanitize} -L${LIB_DIR} -lqel -Wl,-rpath,${LIB_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  # Each name the linker misses, with the declaration that names it (names of the list are
  # without parameters, as the linker's are once their parameters are cut).
  file(STRINGS ${WORK_DIR}/declarations.txt declarations)
  string(REGEX MATCHALL "undefined reference to `[^']*'" missing "${err}")
  list(REMOVE_DUPLICATES missing)
  set(lines "")
  foreach(reference ${missing})
    string(REGEX REPLACE "undefined reference to `(.*)'" "\\1" name "${reference}")
    string(REGEX REPLACE "\\(.*" "" name "${name}")
    string(REGEX REPLACE "\\[abi:[^]]*\\]" "" name "${name}")
    string(REGEX REPLACE "^(typeinfo|vtable) for " "" name "${name}")
    set(where "")
    foreach(declaration ${declarations})
      string(REPLACE "\t" ";" fields "${declaration}")
      list(GET fields 1 declared)
      if(declared STREQUAL name)
        list(GET fields 0 where)
        break()
      endif()
    endforeach()
    if(where)
      list(APPEND lines "  ${where} declares ${name}, which libqel.so does not export")
    else()
      list(APPEND lines "  ${name} is called from code the headers define, but libqel.so does not export it")
    endif()
  endforeach()
  # Overloads of one name share its first declaration's line.
  list(REMOVE_DUPLICATES lines)
  string(REPLACE ";" "\n" report "${lines}")
  if(report)
    fail("The headers under ${INCLUDE_DIR} declare what the library does not export:\n${report}\n"
      "The linker said:\n${err}")
  endif()
  fail("The program that takes the headers' addresses does not build:" "${out}\n${err}")
endif()

execute_process(COMMAND ${WORK_DIR}/addresses RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  fail("The program that takes the headers' addresses failed (${result}):" "${out}\n${err}")
endif()
list(LENGTH headers count)
string(STRIP "${out}" out)
message(STATUS "Headers: ${count} under ${INCLUDE_DIR}; the program ${out}")
