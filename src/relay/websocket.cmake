# The ws:// and wss:// kinds of connection build in two files, as each is heavy on templates.
target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
# The Windows object format (as mingw-w64's assembler writes it) takes section names only from the
# first 9,999,999 bytes of its string table, and every function instance of the TLS connection
# has three sections named after it. At -O1 they go past that; at -O3, which inlines more of them
# away, they reach 9.7 MB. The lasting fix is fewer instances per file. Mixing levels is safe
# because the Windows build turns off interprocedural register allocation (windows-deps.cmake).
if(WIN32)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp
    PROPERTIES COMPILE_OPTIONS -O3)
endif()
