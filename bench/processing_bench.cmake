# Cutting and encoding a one-hour meeting, and a whole processing run against the test backend.
if(TARGET talvenix_processing AND TARGET talvenix_test_backend)
  add_executable(processing_bench ${CMAKE_CURRENT_LIST_DIR}/processing_bench.cpp)
  target_link_libraries(processing_bench PRIVATE talvenix_processing talvenix_test_backend
    benchmark::benchmark)
  target_include_directories(processing_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
