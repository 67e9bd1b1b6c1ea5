# The window's start-up time and memory, with the real program under Xvfb.
if(TARGET talvenix AND TARGET talvenix_window_driver)
  add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
  target_link_libraries(window_bench PRIVATE talvenix_window_driver benchmark::benchmark)
  target_compile_definitions(window_bench PRIVATE TALVENIX_PROGRAM="$<TARGET_FILE:talvenix>")
  add_dependencies(window_bench talvenix)
endif()
