# The audio devices (PulseAudio client API) and the capture's system calls.
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(talvenix_platform_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/pulse_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/capture_system.cpp)
target_include_directories(talvenix_platform_audio PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_audio
  PUBLIC talvenix_base
  PRIVATE PkgConfig::LIBPULSE fmt::fmt Threads::Threads)
