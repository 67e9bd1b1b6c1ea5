# XDG folders and per-user data protection (libsecret + libsodium) for the meeting store.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET GLOBAL libsecret-1)
add_library(talvenix_platform_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/secret_store.cpp)
target_include_directories(talvenix_platform_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(talvenix_platform_store
  PUBLIC talvenix_base
  PRIVATE PkgConfig::LIBSECRET PkgConfig::SODIUM)
