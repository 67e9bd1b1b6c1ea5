# talvenix_test(NAME <name> SOURCES ... LIBS ... [TIMEOUT s] [ENV VAR=value ...])
# One CTest test per GoogleTest program. Its label is the name of its folder under tests/, which
# is the name of the src/ folder it tests, so `ctest -L <folder>` runs that folder's tests.
function(talvenix_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "talvenix_test(${T_NAME}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(T_LABEL "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # The build's version as a string literal, for what the tests expect to see of it.
  target_compile_definitions(${T_NAME} PRIVATE TALVENIX_TEST_VERSION="${PROJECT_VERSION}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TALVENIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TALVENIX_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()
