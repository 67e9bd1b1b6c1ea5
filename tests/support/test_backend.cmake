# The backend stand-in: a library for test programs and an executable for end-to-end runs.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(talvenix_test_backend STATIC ${CMAKE_CURRENT_LIST_DIR}/test_backend.cpp)
target_include_directories(talvenix_test_backend PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(talvenix_test_backend PUBLIC Threads::Threads PRIVATE PkgConfig::HTTPLIB)

add_executable(talvenix-test-backend ${CMAKE_CURRENT_LIST_DIR}/test_backend_main.cpp)
target_link_libraries(talvenix-test-backend PRIVATE talvenix_test_backend nlohmann_json::nlohmann_json)
