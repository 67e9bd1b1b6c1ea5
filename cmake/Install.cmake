# Installing on a Linux desktop: the program, its .desktop entry and icons; CPack makes a .deb.
include(GNUInstallDirs)

install(TARGETS talvenix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.brevinostal.talvenix.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 32 128)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/${_size}x${_size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
    RENAME org.brevinostal.talvenix.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvenix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevinostal")
set(CPACK_PACKAGE_CONTACT "Brevinostal <talvenix@brevinostal.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting recorder with transcripts and minutes")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Talvenix)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time rather than linked, so shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libpulse0")
# The page's Korean text needs a font with Hangul.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pulseaudio | pipewire-pulse, xdg-utils, fonts-noto-cjk | fonts-nanum")
# The package holds the program without its symbols, as Debian's own packages do.
set(CPACK_STRIP_FILES ON)
include(CPack)
