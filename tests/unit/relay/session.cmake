velnor_test(relay_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS velnor_relay velnor_core velnor_store velnor_page
  LABELS concurrency)
