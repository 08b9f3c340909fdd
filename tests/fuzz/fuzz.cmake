# libFuzzer targets of the relay's wire (preset "fuzz", clang). They build the pure parts of the
# wire on their own, so no other subsystem needs to compile for them; scripts/fuzz.sh runs them
# from the seed corpora in corpus/<target>.
set(VELNOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# The error classes of answers ask the SQLite layer what kind an engine failure is, so the layer
# (and with it base and the engine) comes along.
add_library(velnor_wire_fuzz STATIC
  ${PROJECT_SOURCE_DIR}/src/relay/values.cpp
  ${PROJECT_SOURCE_DIR}/src/relay/proto.cpp)
target_include_directories(velnor_wire_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(velnor_wire_fuzz PUBLIC velnor_sqlite fmt::fmt Boost::json PRIVATE velnor_warnings)

set(VELNOR_FUZZ_TARGETS fuzz_request fuzz_params fuzz_string fuzz_float)
foreach(t IN LISTS VELNOR_FUZZ_TARGETS)
  add_executable(${t} ${VELNOR_FUZZ_DIR}/${t}.cpp)
  target_link_libraries(${t} PRIVATE velnor_wire_fuzz velnor_warnings)
  target_link_options(${t} PRIVATE -fsanitize=fuzzer)
endforeach()
add_custom_target(fuzz_all DEPENDS ${VELNOR_FUZZ_TARGETS})
