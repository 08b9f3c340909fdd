# The stand-in web application and its test CA, for the tests and as the velnor-fakeapp program.
target_sources(velnor_test_support PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/blockingws.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakeapp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakeapp_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakecloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testca.cpp)
target_link_libraries(velnor_test_support PUBLIC Boost::headers Boost::json OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_executable(velnor-fakeapp ${CMAKE_CURRENT_LIST_DIR}/fakeapp_main.cpp)
target_link_libraries(velnor-fakeapp PRIVATE velnor_test_support velnor_warnings)
