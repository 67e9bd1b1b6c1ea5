# libFuzzer target for the redirect server's request reading and query_param, built with clang
# like the record reader's and run for a bounded number of inputs as one CTest test.
find_program(TALVENIX_CLANGXX NAMES clang++ clang++-14)
if(TALVENIX_CLANGXX)
  set(_acc_fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/account_redirect_fuzzer)
  set(_acc_fuzz_sources
    ${CMAKE_CURRENT_LIST_DIR}/account_redirect_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/account/redirect_server.cpp
    ${PROJECT_SOURCE_DIR}/src/base/error.cpp
    ${PROJECT_SOURCE_DIR}/src/base/text.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/linux/files.cpp
    ${PROJECT_SOURCE_DIR}/src/platform/linux/loopback.cpp)
  file(GLOB _acc_fuzz_headers ${PROJECT_SOURCE_DIR}/src/base/*.hpp
    ${PROJECT_SOURCE_DIR}/src/account/redirect_server.hpp ${PROJECT_SOURCE_DIR}/src/platform/loopback.hpp)
  add_custom_command(OUTPUT ${_acc_fuzz_bin}
    COMMAND ${TALVENIX_CLANGXX} -std=c++2b -O1 -g -fno-omit-frame-pointer
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -include ${CMAKE_CURRENT_LIST_DIR}/expected_compat.hpp
      -I${PROJECT_SOURCE_DIR}/src ${_acc_fuzz_sources} -lfmt -licuuc -o ${_acc_fuzz_bin}
    DEPENDS ${_acc_fuzz_sources} ${_acc_fuzz_headers} ${CMAKE_CURRENT_LIST_DIR}/expected_compat.hpp
    COMMENT "Building the redirect request fuzzer with clang"
    VERBATIM)
  add_custom_target(account_redirect_fuzz ALL DEPENDS ${_acc_fuzz_bin})
  add_test(NAME account_redirect_fuzz
    COMMAND bash -c "d=$(mktemp -d) && trap 'rm -rf \"$d\"' EXIT && \"$0\" -runs=200000 -max_len=5000 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \"$d\" \"$1\""
      ${_acc_fuzz_bin} ${CMAKE_CURRENT_LIST_DIR}/account_corpus)
  set_tests_properties(account_redirect_fuzz PROPERTIES LABELS account TIMEOUT 900
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
else()
  # clang comes with scripts/install-deps; without it the fuzz test fails and says why.
  add_test(NAME account_redirect_fuzz
    COMMAND bash -c "echo 'clang++ is needed for the fuzz target (scripts/install-deps)'; exit 1")
  set_tests_properties(account_redirect_fuzz PROPERTIES LABELS account)
endif()
