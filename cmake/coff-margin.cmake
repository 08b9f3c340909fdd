# The Windows build's check of its objects' section names (scripts/coff-margin.py): once every
# library and program is built, it prints how far each object's names reach into the string table
# of the object format, and fails on one past half of what that table can name.
find_program(VELNOR_PYTHON python3 REQUIRED)

# The libraries and programs defined in `dir` and below it.
function(_velnor_built_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if((type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE") AND NOT excluded)
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    get_property(skipped DIRECTORY ${sub} PROPERTY EXCLUDE_FROM_ALL)
    if(NOT skipped)
      _velnor_built_targets(${sub} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(velnor_coff_margin)
  _velnor_built_targets(${PROJECT_SOURCE_DIR} targets)
  set(objects "")
  foreach(t IN LISTS targets)
    list(APPEND objects $<TARGET_OBJECTS:${t}>)
  endforeach()
  add_custom_target(velnor_coff_margin ALL
    COMMAND ${VELNOR_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/coff-margin.py ${objects}
    COMMAND_EXPAND_LISTS VERBATIM
    COMMENT "Checking how far the objects' section names reach")
  add_dependencies(velnor_coff_margin ${targets})
endfunction()
