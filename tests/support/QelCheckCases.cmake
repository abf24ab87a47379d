# For the scripts that run a check over small cases (tests/layers, tests/install): a case is as
# it should be when the check passes it and nothing was expected, or when the check refuses it
# with output that holds what was expected.
#   qel_judge_case(<name> <expected, or "" for a pass> <the check's result> <its output> <list>)
# appends a line saying what went wrong to the caller's list named <list>.
function(qel_judge_case name expected result output failures_variable)
  set(failure "")
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      set(failure "${name}: refused, but should pass:\n${output}")
    endif()
  else()
    string(FIND "${output}" "${expected}" at)
    if(result EQUAL 0)
      set(failure "${name}: passed, but should be refused")
    elseif(at EQUAL -1)
      set(failure "${name}: refused without naming \"${expected}\":\n${output}")
    endif()
  endif()
  if(failure)
    list(APPEND ${failures_variable} "${failure}")
    set(${failures_variable} "${${failures_variable}}" PARENT_SCOPE)
  endif()
endfunction()
