if(TARGET talvenix_shell)
  add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
  target_link_libraries(shell_bench PRIVATE talvenix_shell benchmark::benchmark)
endif()
