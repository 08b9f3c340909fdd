# The end-to-end load tool: plays the web application against the real velnor-server.
add_executable(velnor-load
  ${CMAKE_CURRENT_LIST_DIR}/load/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/baseline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load/proc.cpp)
target_link_libraries(velnor-load PRIVATE velnor_relay velnor_store velnor_sqlite3 velnor_test_support
  OpenSSL::Crypto Boost::headers fmt::fmt Threads::Threads velnor_warnings)
# The server is what the tool runs; building the tool builds it too.
add_dependencies(velnor-load velnor-server)
