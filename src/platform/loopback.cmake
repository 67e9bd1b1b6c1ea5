# Loopback TCP listener and connections for the sign-in's redirect.
add_library(talvenix_platform_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/loopback.cpp)
target_include_directories(talvenix_platform_loopback PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_loopback PUBLIC talvenix_base)
