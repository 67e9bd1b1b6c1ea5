# The recording writer's throughput beside a plain copy, and the CPU share of a real capture.
if(TARGET talvenix_capture AND TARGET talvenix_test_sound_server)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
  target_link_libraries(capture_bench PRIVATE talvenix_capture talvenix_test_sound_server
    benchmark::benchmark)
  target_include_directories(capture_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
