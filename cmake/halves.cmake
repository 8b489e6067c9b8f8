# The folders that hold one platform's half of a module ("capture/win/",
# "capture/posix/"): the windows build compiles the Windows halves, the
# native build the others (posix/, and linux/ for what only Linux has).
# Named here only, once: tools/unity-alone reads these two lines, and
# tools/module-graph reads them from CMake's cache, where each is copied.
set(hoplark_windows_halves win)
set(hoplark_native_halves posix linux)
set(HOPLARK_WINDOWS_HALVES "${hoplark_windows_halves}" CACHE INTERNAL "the folders of the Windows halves")
set(HOPLARK_NATIVE_HALVES "${hoplark_native_halves}" CACHE INTERNAL "the folders of the native halves")

# A second set() anywhere would compile by other halves than those the cache
# tells the module check: the configure fails instead.
function(hoplark_halves_set_once variable access)
  if(access MATCHES "MODIFIED|REMOVED")
    message(FATAL_ERROR "${variable} is set again: cmake/halves.cmake names the platform halves once, "
      "where the builds and tools/module-graph read them")
  endif()
endfunction()
variable_watch(hoplark_windows_halves hoplark_halves_set_once)
variable_watch(hoplark_native_halves hoplark_halves_set_once)
