# SQLite 3.54.1: the pinned amalgamation (fetched by scripts/setup.sh into .cache/sqlite), compiled as a
# static library with the options of Debian's own build that matter. Compiled without our sanitizer
# and warning flags: it is not our code.
if(VELNOR_SYSTEM_SQLITE)
  message(WARNING "Using the system's SQLite: older versions refuse statements that use json_each.")
  find_package(SQLite3 REQUIRED)
  add_library(velnor_sqlite3 INTERFACE)
  target_link_libraries(velnor_sqlite3 INTERFACE SQLite::SQLite3)
else()
  set(VELNOR_SQLITE_DIR ${PROJECT_SOURCE_DIR}/.cache/sqlite)
  if(NOT EXISTS ${VELNOR_SQLITE_DIR}/sqlite3.c)
    message(FATAL_ERROR "The SQLite source is missing: run scripts/setup.sh first.")
  endif()
  # The builds that only test compile the engine alike (-O1, no debug information, no sanitizer:
  # the sanitizer flags are the C++ compiler's), so one of them can take another's library instead
  # of compiling the longest file of the build once more: CI gives the ASan, TSan and fuzz builds
  # the dev build's (scripts/test.sh and scripts/fuzz.sh pass VELNOR_SQLITE_LIBRARY on, or clear it).
  set(VELNOR_SQLITE_LIBRARY "" CACHE FILEPATH
    "The engine's static library from another build of this source with the same engine options (empty: compile it here)")
  if(VELNOR_SQLITE_LIBRARY)
    add_library(velnor_sqlite3 STATIC IMPORTED)
    set_target_properties(velnor_sqlite3 PROPERTIES IMPORTED_LOCATION ${VELNOR_SQLITE_LIBRARY})
    set(scope INTERFACE)
  else()
    add_library(velnor_sqlite3 STATIC ${VELNOR_SQLITE_DIR}/sqlite3.c)
    set(scope PUBLIC)
  endif()
  target_include_directories(velnor_sqlite3 SYSTEM ${scope} ${VELNOR_SQLITE_DIR})
  target_compile_definitions(velnor_sqlite3 ${scope}
    SQLITE_THREADSAFE=1
    SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_RTREE SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_MATH_FUNCTIONS
    SQLITE_ENABLE_COLUMN_METADATA
    # New database files (records.db, its -wal and -shm, every backup) are the owner's alone, as
    # the program's other files are, whatever the folder around them allows.
    SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
  # Keep sanitizer instrumentation out of the engine: it is not ours and it is slow under it. The
  # builds that only test take it at -O1 without debug information (VELNOR_SQLITE_OPTIONS): a
  # third of the compile time of -O2 with it, on the longest single file of the build. The
  # program and the benchmarks take it at -O2.
  set(VELNOR_SQLITE_OPTIONS "$<IF:$<CONFIG:Debug>,-O1;-g0,-O2>" CACHE STRING
    "The SQLite engine's optimisation and debug options")
  set_source_files_properties(${VELNOR_SQLITE_DIR}/sqlite3.c PROPERTIES
    COMPILE_OPTIONS "${VELNOR_SQLITE_OPTIONS};-fno-sanitize=all;-w")
  target_link_libraries(velnor_sqlite3 ${scope} Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
