# The packages found through pkg-config, as imported targets PkgConfig::<prefix>.
#
# qel_pkg_check_modules(<prefix> [REQUIRED] <module>...) is pkg_check_modules(... IMPORTED_TARGET)
# with the target's flags taken one way at every configure. CMake's FindPkgConfig moves an
# "-isystem <dir>" of a package's cflags (ZeroMQ's brings "-isystem /usr/include/mit-krb5") into
# the include directories only when it runs pkg-config; a later configure builds the target from
# its cache, where the flag stays a compile option. The compile lines then differ between the
# first configure and every later one, and the second rebuilds the whole tree. Here the target's
# -isystem directories are always include directories (an imported target's include directories
# are system ones), whichever way the target was made.

function(qel_pkg_isystem_to_include_directories target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  get_target_property(directories ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT directories)
    set(directories "")
  endif()
  set(kept "")
  set(next_is_directory FALSE)
  foreach(option IN LISTS options)
    set(directory "")
    if(next_is_directory)
      set(next_is_directory FALSE)
      set(directory "${option}")
    elseif(option STREQUAL "-isystem")
      set(next_is_directory TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      set(directory "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${option}")
    endif()
    if(NOT directory STREQUAL "" AND NOT directory IN_LIST directories)
      list(APPEND directories "${directory}")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${directories}")
  if(kept)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
  else()
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS)
  endif()
endfunction()

# A macro, so that <prefix>_FOUND and the other results stay in the caller's scope.
macro(qel_pkg_check_modules prefix)
  pkg_check_modules(${prefix} IMPORTED_TARGET ${ARGN})
  if(TARGET PkgConfig::${prefix})
    qel_pkg_isystem_to_include_directories(PkgConfig::${prefix})
  endif()
endmacro()
