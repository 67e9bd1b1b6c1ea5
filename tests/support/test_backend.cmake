# The backend stand-in: a library for test programs and an executable for end-to-end runs.
# It serves HTTPS too (certificates made at test time with the openssl program), and a small
# CONNECT proxy stands in front of it where a test needs one.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(TEST_BACKEND_OPENSSL REQUIRED IMPORTED_TARGET openssl)
add_library(talvenix_test_backend STATIC ${CMAKE_CURRENT_LIST_DIR}/test_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_certificates.cpp ${CMAKE_CURRENT_LIST_DIR}/connect_proxy.cpp)
target_include_directories(talvenix_test_backend PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(talvenix_test_backend PUBLIC Threads::Threads
  PRIVATE PkgConfig::HTTPLIB PkgConfig::TEST_BACKEND_OPENSSL)

add_executable(talvenix-test-backend ${CMAKE_CURRENT_LIST_DIR}/test_backend_main.cpp)
target_link_libraries(talvenix-test-backend PRIVATE talvenix_test_backend nlohmann_json::nlohmann_json)
