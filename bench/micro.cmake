# Micro-benchmarks (Google Benchmark): one executable per file of bench/micro.
add_executable(bench_wire ${CMAKE_CURRENT_LIST_DIR}/micro/wire_bench.cpp)
target_link_libraries(bench_wire PRIVATE velnor_relay velnor_sqlite3 benchmark::benchmark velnor_warnings)
# What checking a backup adds to making it (a one-shot measurement of large files, not a
# Google Benchmark loop).
add_executable(bench_backupcheck ${CMAKE_CURRENT_LIST_DIR}/micro/backupcheck_bench.cpp)
target_link_libraries(bench_backupcheck PRIVATE velnor_sqlite3 velnor_warnings)
