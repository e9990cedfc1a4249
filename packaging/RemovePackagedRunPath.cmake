# Runs in cpack after the staging install: a packaged tool finds its library in the loader's own
# path, so it carries no run path.
file(GLOB_RECURSE packaged_tools "${CPACK_TEMPORARY_DIRECTORY}/*/bin/updater")
foreach(tool IN LISTS packaged_tools)
  file(RPATH_REMOVE FILE "${tool}")
endforeach()
