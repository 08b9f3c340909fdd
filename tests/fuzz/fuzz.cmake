# libFuzzer targets of the relay's wire and the WebSocket frame reader (preset "fuzz", clang).
# They build the pure parts on their own, so no other subsystem needs to compile for them; scripts/fuzz.sh runs them
# from the seed corpora in corpus/<target>.
set(VELNOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# The error classes of answers ask the SQLite layer what kind an engine failure is, so the layer
# (and with it base and the engine) comes along.
add_library(velnor_wire_fuzz STATIC
  ${PROJECT_SOURCE_DIR}/src/relay/values.cpp
  ${PROJECT_SOURCE_DIR}/src/relay/proto.cpp)
target_include_directories(velnor_wire_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(velnor_wire_fuzz PUBLIC velnor_sqlite fmt::fmt Boost::json PRIVATE velnor_warnings)

# The WebSocket frame reader, on its own with the frame codec.
add_library(velnor_frames_fuzz STATIC
  ${PROJECT_SOURCE_DIR}/src/net/ws/frame_reader.cpp
  ${PROJECT_SOURCE_DIR}/src/net/ws_codec.cpp)
target_include_directories(velnor_frames_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(velnor_frames_fuzz PUBLIC fmt::fmt Boost::json OpenSSL::Crypto PRIVATE velnor_warnings)

set(VELNOR_FUZZ_TARGETS fuzz_request fuzz_params fuzz_string fuzz_float fuzz_frames)
foreach(t IN LISTS VELNOR_FUZZ_TARGETS)
  add_executable(${t} ${VELNOR_FUZZ_DIR}/${t}.cpp)
  if(t STREQUAL fuzz_frames)
    target_link_libraries(${t} PRIVATE velnor_frames_fuzz velnor_warnings)
  else()
    target_link_libraries(${t} PRIVATE velnor_wire_fuzz velnor_warnings)
  endif()
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
endforeach()
add_custom_target(fuzz_all DEPENDS ${VELNOR_FUZZ_TARGETS})
