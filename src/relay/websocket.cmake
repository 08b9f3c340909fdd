# The WebSocket connection: one class for ws:// and wss://, over the transport seam of net.
target_sources(velnor_relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp)
