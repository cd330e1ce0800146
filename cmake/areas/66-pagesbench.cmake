# The Proxyler tab with a 100,000-line list and a 100,000-row test table under a real back end
# (bench/ui/pages_bench.cpp, run by bench/ui/run.sh); a benchmark, not a test.

if(NOT QJ_GUI OR NOT TARGET qj_ui)
  return()
endif()

add_executable(qj_bench_pages bench/ui/pages_bench.cpp)
target_link_libraries(qj_bench_pages PRIVATE qj_ui)
