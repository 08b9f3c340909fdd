velnor_test(wire
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/values_test.cpp ${CMAKE_CURRENT_LIST_DIR}/proto_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/exec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/health_test.cpp
  DEPS velnor_relay)
