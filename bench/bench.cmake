# Benchmark programs; bench/run drives them (not part of ctest).
add_executable(fee-bench-floor floor.cpp)
target_link_libraries(fee-bench-floor PRIVATE platform_sql platform_cache platform_bus nats_server)

add_executable(fee-bench-count count_phase.cpp)
target_link_libraries(fee-bench-count PRIVATE fee_core)

add_executable(fee-bench-println println_bench.cpp)
target_link_libraries(fee-bench-println PRIVATE logs)

add_executable(fee-bench-multipart multipart_bench.cpp)
target_link_libraries(fee-bench-multipart PRIVATE platform_web)
