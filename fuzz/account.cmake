# libFuzzer target for the redirect server's request reading and query_param.
file(GLOB _acc_fuzz_headers ${PROJECT_SOURCE_DIR}/src/base/*.hpp
  ${PROJECT_SOURCE_DIR}/src/account/redirect_server.hpp ${PROJECT_SOURCE_DIR}/src/platform/loopback.hpp)
talvenix_fuzz_target(NAME account_redirect_fuzz LABEL account MAX_LEN 5000
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/account_corpus
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/account_redirect_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/account/redirect_server.cpp
    ${PROJECT_SOURCE_DIR}/src/base/error.cpp
    ${PROJECT_SOURCE_DIR}/src/base/text.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/linux/files.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/linux/loopback.cpp
  HEADERS ${_acc_fuzz_headers})
