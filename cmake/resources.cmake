# The Windows resources of velnor-server.exe (src/resources): version information from the
# project's version, the icon drawn from web/icon.svg as the shortcuts' one is, the manifest, and
# the message table of its event log entries, compiled by mingw-w64's windres and windmc
# (binutils-mingw-w64-x86-64) in the same build.
enable_language(RC)
string(REGEX REPLACE "windres([^/]*)$" "windmc\\1" velnor_windmc_name "${CMAKE_RC_COMPILER}")
find_program(VELNOR_WINDMC NAMES ${velnor_windmc_name} x86_64-w64-mingw32-windmc REQUIRED)

function(velnor_windows_resources target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(VELNOR_RC_ICON ${dir}/velnor-server.ico)
  set(VELNOR_RC_MANIFEST ${PROJECT_SOURCE_DIR}/src/resources/velnor-server.manifest)
  set(VELNOR_RC_MESSAGES ${dir}/MSG00409.bin)
  velnor_make_icon(${PROJECT_SOURCE_DIR}/web/icon.svg ${VELNOR_RC_ICON})
  set(mc ${PROJECT_SOURCE_DIR}/src/resources/velnor-events.mc)
  add_custom_command(OUTPUT ${VELNOR_RC_MESSAGES}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VELNOR_WINDMC} -h ${dir} -r ${dir} ${mc}
    DEPENDS ${mc}
    COMMENT "Compiling the event log's message table" VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/src/resources/velnor-server.rc.in ${dir}/velnor-server.rc @ONLY)
  set_source_files_properties(${dir}/velnor-server.rc PROPERTIES
    OBJECT_DEPENDS "${VELNOR_RC_ICON};${VELNOR_RC_MANIFEST};${VELNOR_RC_MESSAGES}")
  target_sources(${target} PRIVATE ${dir}/velnor-server.rc ${VELNOR_RC_ICON} ${VELNOR_RC_MESSAGES})
endfunction()
