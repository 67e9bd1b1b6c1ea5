# The GTK 3 + WebKitGTK window layer.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
add_library(talvenix_window STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_shell.cpp)
target_include_directories(talvenix_window PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_window
  PUBLIC talvenix_base talvenix_config talvenix_shell talvenix_update talvenix_platform_self_update talvenix_platform_opener
  PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT2GTK fmt::fmt Threads::Threads)
