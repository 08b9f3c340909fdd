# Micro-benchmarks (Google Benchmark): one executable per file of bench/micro.
add_executable(bench_wire ${CMAKE_CURRENT_LIST_DIR}/micro/wire_bench.cpp)
target_link_libraries(bench_wire PRIVATE velnor_relay velnor_sqlite3 benchmark::benchmark velnor_warnings)
