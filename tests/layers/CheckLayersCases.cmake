# Each case is a small tree: a few headers of the layers, one of them with the include the
# case names. The check must pass the first tree and refuse each of the others with a line
# that names the offending file and include.
#   cmake -DQEL_CHECK=<CheckLayers.cmake> -DQEL_WORK=<scratch folder> -P CheckLayersCases.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/QelCheckCases.cmake)

# name | file | its include | what the check's output must hold ("" for a pass)
set(cases
  "within the layers|library/QelC.cc|type/QelB.h|"
  "a type including the library|type/QelB.h|library/QelC.h|type/QelB.h (types) includes library/QelC.h (library)"
  "the platform including a type|platform/QelA.h|type/QelB.h|platform/QelA.h (platform) includes type/QelB.h (types)"
  "the runtime including a type|runtime/QelR.h|type/QelB.h|runtime/QelR.h (runtime) includes type/QelB.h (types)"
  "a plain type including an image|type/QelB.h|type/QelImage.h|type/QelB.h (types) includes type/QelImage.h (graphics)"
  "an image including a plain type|type/QelImage.h|type/QelB.h|"
  "the wire including the runtime|base/QelW.h|runtime/QelR.h|base/QelW.h (wire) includes runtime/QelR.h (runtime)"
  "the runner client including a type|tools/runner/QelT.h|type/QelB.h|tools/runner/QelT.h (tools) includes type/QelB.h (types)"
  "the program including the runtime|node/QelN.cc|runtime/QelR.h|"
  "a flat include|library/QelC.cc|QelB.h|library/QelC.cc: \"QelB.h\" is not a path from the source root"
  "a test header|type/QelB.h|tests/QelTesting.h|type/QelB.h (types) includes tests/QelTesting.h, which is outside the layers")

set(files platform/QelA.h base/QelW.h runtime/QelR.h type/QelB.h type/QelImage.h library/QelC.h
  library/QelC.cc node/QelN.cc tools/runner/QelT.h tests/QelTesting.h)

set(failures "")
set(index 0)
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 included)
  list(LENGTH fields count)
  set(expected "")
  if(count GREATER 3)
    list(GET fields 3 expected)
  endif()

  set(tree ${QEL_WORK}/${index})
  file(REMOVE_RECURSE ${tree})
  foreach(other ${files})
    file(WRITE ${tree}/${other} "#pragma once\n#include <stdint.h>\n")
  endforeach()
  file(APPEND ${tree}/${file} "#include \"${included}\"\n")

  execute_process(COMMAND ${CMAKE_COMMAND} -DQEL_SOURCE_ROOT=${tree} -P ${QEL_CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  qel_judge_case("${name}" "${expected}" "${result}" "${out}" failures)
  math(EXPR index "${index} + 1")
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases count)
message(STATUS "${count} cases as expected")
