# The ws:// and wss:// kinds of connection build in two files, as each is heavy on templates.
target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp ${CMAKE_CURRENT_LIST_DIR}/websocket_tls.cpp)
