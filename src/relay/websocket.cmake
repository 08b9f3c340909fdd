# The ws:// and wss:// kinds of connection build in two files, as each is heavy on templates.
target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
# The Windows object format (as mingw-w64's assembler writes it) takes section names only from the
# first 9,999,999 bytes of its string table. The TLS connection's template instances pass that at
# -O1; at -O2, with the transport's short name (websocket_conn.h), they use 9.9 MB, a thin margin:
# the lasting fix is fewer instances per file.
if(WIN32)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp
    PROPERTIES COMPILE_OPTIONS -O2)
endif()
