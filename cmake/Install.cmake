# Installing on a Linux desktop: the program, its .desktop entry, icons, AppStream metadata and
# manual page; CPack makes a .deb of the same files with the documents Debian asks of a package.
include(GNUInstallDirs)

# The day the version in project() was released: changed with it. The changelog and the
# AppStream metadata give it.
set(TALVENIX_RELEASE_DATE 2026-12-16)
execute_process(COMMAND date -u -R -d "${TALVENIX_RELEASE_DATE}"
  OUTPUT_VARIABLE TALVENIX_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

set(_packaging ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/org.brevinostal.talvenix.metainfo.xml.in
  ${_packaging}/org.brevinostal.talvenix.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/talvenix.1.in ${_packaging}/talvenix.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_packaging}/changelog @ONLY)
# Compressed as Debian compresses them: the most, and without a time stamp.
foreach(_doc talvenix.1 changelog)
  add_custom_command(OUTPUT ${_packaging}/${_doc}.gz
    COMMAND gzip -9nfk ${_packaging}/${_doc}
    DEPENDS ${_packaging}/${_doc}
    VERBATIM)
endforeach()
add_custom_target(talvenix_package_docs ALL
  DEPENDS ${_packaging}/talvenix.1.gz ${_packaging}/changelog.gz)

install(TARGETS talvenix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.brevinostal.talvenix.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 32 128)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/icons/${_size}x${_size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
    RENAME org.brevinostal.talvenix.png)
endforeach()
install(FILES ${_packaging}/org.brevinostal.talvenix.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_packaging}/talvenix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvenix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevinostal")
set(CPACK_PACKAGE_CONTACT "Brevinostal <talvenix@brevinostal.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Meeting recorder with transcripts and minutes")
# The lines after the summary, which CPack puts first; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[Talvenix records a meeting from two sources at once, the microphone and the
computer's own sound output, into two WAV files. When the recording stops,
the organisation's backend transcribes them, the two speakers are merged into
one timed transcript, and the backend writes the minutes in Markdown.

Each meeting is kept in a folder of its own under the Documents folder.
Signing in uses the organisation's Google account through the system browser.]=])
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
# The documents Debian asks of every package: the changelog and the copyright notice.
install(FILES ${_packaging}/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
# lintian's reasons for what it reports but is meant: in the .deb only, which holds the default
# component and this one.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME}
  COMPONENT deb_only EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb_only;/")
include(CPack)
