# Keep-awake while recording: logind inhibitor locks over D-Bus (GIO).
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
add_library(talvenix_platform_keep_awake STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/keep_awake.cpp)
target_include_directories(talvenix_platform_keep_awake PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_keep_awake PRIVATE PkgConfig::GIO_UNIX)
