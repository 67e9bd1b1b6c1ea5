# The opener: URLs to the default browser (GIO), items to the file manager (FileManager1 D-Bus).
pkg_check_modules(OPENER_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(talvenix_platform_opener STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/opener.cpp)
target_include_directories(talvenix_platform_opener PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_opener PUBLIC talvenix_base PRIVATE PkgConfig::OPENER_GIO)
