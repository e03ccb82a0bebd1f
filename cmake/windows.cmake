# The Windows executable's extras: a static link (the exe imports only system
# DLLs), the icon and version resource, and the release archive.

# Makes the resources for <target> and adds host/os/resources-win32.rc to it.
function(revazov_windows_executable target)
  set(gen "${CMAKE_BINARY_DIR}/windows-resources")
  find_program(NODE node REQUIRED)
  add_custom_command(OUTPUT "${gen}/revazov.ico"
    COMMAND "${NODE}" "${CMAKE_SOURCE_DIR}/tools/make-icon.mjs" "${gen}/revazov.ico"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/make-icon.mjs" VERBATIM)
  file(CONFIGURE OUTPUT "${gen}/revazov-version.h" CONTENT
"#define REVAZOV_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define REVAZOV_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define REVAZOV_VERSION_PATCH ${PROJECT_VERSION_PATCH}
#define REVAZOV_VERSION_STRING \"${PROJECT_VERSION}\"
")
  set(rc "${CMAKE_SOURCE_DIR}/host/os/resources-win32.rc")
  target_sources(${target} PRIVATE "${rc}")
  set_source_files_properties("${rc}" PROPERTIES
    INCLUDE_DIRECTORIES "${gen}"
    OBJECT_DEPENDS "${gen}/revazov.ico;${gen}/revazov-version.h")
  target_link_options(${target} PRIVATE -static)
endfunction()
