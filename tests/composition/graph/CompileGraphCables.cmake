# Compiles QelGraphCables.cc once for each case: one cable or chain. A case that names a
# node or port the graph does not have, or makes a cable that breaks a rule, must fail to
# compile with the diagnostic the case expects; the others must compile, so that the
# failures come from what the cases change and from nothing else.
#   cmake -DQEL_CXX=<compiler> -DQEL_FLAGS=<the build's flags, "|" between them>
#         -DQEL_SOURCE=<QelGraphCables.cc> -P CompileGraphCables.cmake
cmake_minimum_required(VERSION 3.25)

# name | definition | what the diagnostics must match, a regular expression ("" to compile)
set(cases
  "a cable of the graph|QEL_TEST_CABLE=PublishedInputs::heightOut,AllowChanges3::value|"
  "a chain of the graph|QEL_TEST_CHAIN=ChangeSpeed::node|"
  "a cable to a port its node does not have|QEL_TEST_CABLE=PublishedInputs::heightOut,AllowChanges3::height|height.* is not a member of .*AllowChanges3|no member named .height. in .*AllowChanges3"
  "a cable from a node the graph does not have|QEL_TEST_CABLE=AllowChanges4::changedValue,ImageWithShadertoy::width|AllowChanges4.* has not been declared|undeclared identifier .AllowChanges4."
  "a chain of a node the graph does not have|QEL_TEST_CHAIN=ChangeSpeed2::node|ChangeSpeed2.* has not been declared|undeclared identifier .ChangeSpeed2."
  "a port made of indexes|QEL_TEST_CABLE=PortRef(kPublishedInputs,4),AllowChanges3::value|private"
  "a node made of an index|QEL_TEST_CHAIN=NodeRef(kChangeSpeed)|private"
  "a cable from an input|QEL_TEST_CABLE=AllowChanges3::value,ImageWithShadertoy::height|cableMustLeaveAnOutput"
  "a cable into an output|QEL_TEST_CABLE=PublishedInputs::heightOut,AllowChanges3::changedValue|cableMustEnterAnInput"
  "a cable between ports of two types|QEL_TEST_CABLE=PublishedInputs::timeOut,AllowChanges3::value|cableMustJoinPortsOfOneType")

string(REPLACE "|" ";" flags "${QEL_FLAGS}")
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 definition)
  list(SUBLIST fields 2 -1 expected)
  list(JOIN expected "|" expected)

  execute_process(COMMAND ${QEL_CXX} ${flags} -fsyntax-only -D${definition} ${QEL_SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      list(APPEND failures "${name}: does not compile, but should:\n${out}")
    endif()
  elseif(result EQUAL 0)
    list(APPEND failures "${name}: compiles, but should not")
  elseif(NOT out MATCHES "${expected}")
    list(APPEND failures "${name}: fails to compile, but not with \"${expected}\":\n${out}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases count)
message(STATUS "${count} cases as expected")
