# pkg_config_target(PREFIX MODULE): an imported target PkgConfig::PREFIX for a pkg-config module
# whose compile flags are the same on every configure run.
#
# Some modules (ZeroMQ's, through their Kerberos dependency) list "-isystem DIR" among their
# cflags. FindPkgConfig turns that into an include directory only when it runs pkg-config; on a
# later configure it rebuilds the target from its cache, where the pair is still a compile option.
# The library's flags would then change between the first and the second configure and everything
# would be compiled again. Here the pair always becomes an include directory, appended after the
# module's other directories, exactly as the first run places it.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

function(pkg_config_target prefix module)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET ${module})
  set(target PkgConfig::${prefix})
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  get_target_property(directories ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT directories)
    set(directories "")
  endif()
  set(kept_options "")
  set(next_is_directory FALSE)
  foreach(option IN LISTS options)
    if(next_is_directory)
      list(APPEND directories "${option}")
      set(next_is_directory FALSE)
    elseif(option STREQUAL "-isystem")
      set(next_is_directory TRUE)
    elseif(option MATCHES "^-isystem(.+)$")
      list(APPEND directories "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept_options "${option}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES directories)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${directories}"
    INTERFACE_COMPILE_OPTIONS "${kept_options}")
endfunction()
