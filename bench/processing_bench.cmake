# A one-hour meeting: cutting and encoding it, and a whole processing run against a backend in its
# own process that discards the bodies, each beside a plain reference.
if(TARGET talvenix_processing)
  find_package(CURL REQUIRED)
  add_executable(processing_bench_backend ${CMAKE_CURRENT_LIST_DIR}/processing_bench_backend.cpp)
  target_link_libraries(processing_bench_backend PRIVATE Threads::Threads)
  add_executable(processing_bench ${CMAKE_CURRENT_LIST_DIR}/processing_bench.cpp)
  target_link_libraries(processing_bench PRIVATE talvenix_processing CURL::libcurl
    benchmark::benchmark)
  target_compile_definitions(processing_bench PRIVATE
    BENCH_BACKEND="$<TARGET_FILE:processing_bench_backend>")
  add_dependencies(processing_bench processing_bench_backend)
endif()
