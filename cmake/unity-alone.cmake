# The files that share a file-local name with another file of their folder,
# or use a name the Windows headers define as a macro, compile alone in a
# unity build (tools/unity-alone finds them and writes the list). Included
# after the library folders were added.
if(CMAKE_UNITY_BUILD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hoplark_root}/cmake/unity-alone.txt)
  file(STRINGS ${hoplark_root}/cmake/unity-alone.txt alone REGEX "^[^#]")
  get_directory_property(added SUBDIRECTORIES)
  foreach(f ${alone})
    string(REGEX MATCH "^[^/]+" dir ${f})
    if(${hoplark_root}/${dir} IN_LIST added)
      set_source_files_properties(${hoplark_root}/${f} DIRECTORY ${hoplark_root}/${dir}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endif()
