# A private headless PulseAudio server for tests (capture, shell, window).
add_library(talvenix_test_sound_server STATIC ${CMAKE_CURRENT_LIST_DIR}/sound_server.cpp)
target_include_directories(talvenix_test_sound_server PUBLIC ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_test_sound_server PUBLIC talvenix_base Threads::Threads)
