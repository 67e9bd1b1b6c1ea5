# The GTK 3 + WebKitGTK window layer and the shell assembly that runs it.
add_library(talvenix_window STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/window_app.cpp)
target_include_directories(talvenix_window PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_window PUBLIC talvenix_base)
