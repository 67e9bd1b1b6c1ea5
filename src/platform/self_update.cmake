# Self-update: the program's own executable, replacing it with a new file, restarting into it.
add_library(talvenix_platform_self_update STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/self_update.cpp)
target_include_directories(talvenix_platform_self_update PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_self_update PUBLIC talvenix_base PRIVATE fmt::fmt)
