# The hardening Debian builds its packages with: stack protector, a position-independent
# executable, full RELRO with immediate binding, and fortified libc calls where the code is
# optimised (fortify needs optimisation, and the sanitizers bring their own checks).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(NOT TALVENIX_SANITIZE AND NOT TALVENIX_TSAN)
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
