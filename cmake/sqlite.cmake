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
  add_library(velnor_sqlite3 STATIC ${VELNOR_SQLITE_DIR}/sqlite3.c)
  target_include_directories(velnor_sqlite3 SYSTEM PUBLIC ${VELNOR_SQLITE_DIR})
  target_compile_definitions(velnor_sqlite3 PUBLIC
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
  target_link_libraries(velnor_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
endif()
