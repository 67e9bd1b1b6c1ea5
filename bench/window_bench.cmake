# The window's start-up time and memory, with the real program under Xvfb, against a bare
# WebKitGTK window with the same settings and a one-line page.
if(TARGET talvenix AND TARGET talvenix_window_driver)
  pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(window_bench_bare ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
  target_link_libraries(window_bench_bare PRIVATE PkgConfig::BENCH_WEBKIT)
  add_executable(window_bench ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp)
  target_link_libraries(window_bench PRIVATE talvenix_window_driver benchmark::benchmark)
  target_compile_definitions(window_bench PRIVATE TALVENIX_PROGRAM="$<TARGET_FILE:talvenix>"
    TALVENIX_BARE_WINDOW="$<TARGET_FILE:window_bench_bare>")
  add_dependencies(window_bench talvenix window_bench_bare)
endif()
