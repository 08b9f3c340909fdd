# The test support that speaks to the network, linked only by the tests that need it (DEPS
# velnor_test_fakeapp): the stand-in web application and its HTTP interface with the frame layer
# under its WebSocket stream, the test CA, the blocking face of a WebSocket connection for the
# transport's tests, the gate that holds a transport's reads or writes back, and the peer that
# writes its bytes by hand. Also velnor-fakeapp, the
# stand-in as a program.
add_library(velnor_test_fakeapp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/blockingws.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakeapp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakeapp_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakecloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gatedtransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rawpeer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testca.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_frames.cpp)
target_link_libraries(velnor_test_fakeapp
  PUBLIC velnor_test_support velnor_net Boost::headers Boost::json OpenSSL::SSL OpenSSL::Crypto
  PRIVATE velnor_warnings)
velnor_use_pch(velnor_test_fakeapp test)
# The session's Beast instances would make most of a debug build's test information; line tables
# are enough for a stand-in.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/fakeapp_session.cpp PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Debug>:-g1>)

# The browser test and the builds' cross-check run the Linux one: the Windows build makes it only
# when asked by name (--target velnor-fakeapp), for trying a server by hand.
if(WIN32)
  set(fakeapp_exclude EXCLUDE_FROM_ALL)
endif()
add_executable(velnor-fakeapp ${fakeapp_exclude} ${CMAKE_CURRENT_LIST_DIR}/fakeapp_main.cpp)
target_link_libraries(velnor-fakeapp PRIVATE velnor_test_fakeapp velnor_warnings)
