# The updater: manifest, download, minisign check and install of the program's executable.
find_package(CURL REQUIRED)
add_library(talvenix_platform_updater STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/updater.cpp)
target_include_directories(talvenix_platform_updater PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_updater PUBLIC talvenix_base PRIVATE CURL::libcurl PkgConfig::SODIUM)
