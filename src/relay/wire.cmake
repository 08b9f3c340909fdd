# The relay's wire: value encoding, requests and answers, statement execution.
target_sources(velnor_relay PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exec.cpp)
