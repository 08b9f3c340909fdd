# The ws:// and wss:// kinds of connection build in two files, as each is heavy on templates.
target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
# The Windows object format numbers section names up to 9,999,999 bytes of string table; the TLS
# connection's template instances pass that when optimised less, and -O2 inlines enough of them.
if(WIN32)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp
    PROPERTIES COMPILE_OPTIONS -O2)
endif()
