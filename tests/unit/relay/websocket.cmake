velnor_test(relay_websocket
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/websocket_test.cpp
  DEPS velnor_relay velnor_net
  LABELS concurrency)
