target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)
