# Debian package (cpack -G DEB): the console and the tools live in /usr/lib/tarnel_dovova
# with Images/ beside them, because the console finds its data files beside its real
# executable; /usr/bin holds links to them.
set(TARNEL_LIBDIR lib/tarnel_dovova)

install(TARGETS tarnel_dovova encoder_capture encoder_report RUNTIME DESTINATION ${TARNEL_LIBDIR})
if(TARNEL_POSIX_TOOLS)
  install(TARGETS encoder_sim RUNTIME DESTINATION ${TARNEL_LIBDIR})
endif()
if(IMAGE_FILES)
  install(FILES ${IMAGE_FILES} DESTINATION ${TARNEL_LIBDIR}/Images)
endif()

set(TARNEL_LINKS ${CMAKE_BINARY_DIR}/packaging-links)
file(MAKE_DIRECTORY ${TARNEL_LINKS})
file(CREATE_LINK ../${TARNEL_LIBDIR}/tarnel_dovova ${TARNEL_LINKS}/tarnel_dovova SYMBOLIC)
install(FILES ${TARNEL_LINKS}/tarnel_dovova DESTINATION bin)
file(CREATE_LINK ../${TARNEL_LIBDIR}/encoder_capture ${TARNEL_LINKS}/tarnel_encoder_capture SYMBOLIC)
install(FILES ${TARNEL_LINKS}/tarnel_encoder_capture DESTINATION bin)
file(CREATE_LINK ../${TARNEL_LIBDIR}/encoder_report ${TARNEL_LINKS}/tarnel_encoder_report SYMBOLIC)
install(FILES ${TARNEL_LINKS}/tarnel_encoder_report DESTINATION bin)
if(TARNEL_POSIX_TOOLS)
  file(CREATE_LINK ../${TARNEL_LIBDIR}/encoder_sim ${TARNEL_LINKS}/tarnel_encoder_sim SYMBOLIC)
  install(FILES ${TARNEL_LINKS}/tarnel_encoder_sim DESTINATION bin)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/tarnel_dovova.desktop
        DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/Images/iconMorvane.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tarnel_dovova.svg)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/invalid.pellwick.tarnel_dovova.metainfo.xml
        DESTINATION share/metainfo)

# Debian wants the changelog and the manual pages compressed, without a time stamp in the
# gzip header so that the package is the same from build to build.
set(TARNEL_DEB_DOC share/doc/tarnel-dovova)
set(TARNEL_GZ ${CMAKE_BINARY_DIR}/packaging-gz)
file(MAKE_DIRECTORY ${TARNEL_GZ})
function(tarnel_gzip src out)
  execute_process(COMMAND gzip -9 -n -c ${src} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${src}: ${rc}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()
tarnel_gzip(${CMAKE_SOURCE_DIR}/packaging/linux/changelog ${TARNEL_GZ}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/copyright ${TARNEL_GZ}/changelog.gz
        DESTINATION ${TARNEL_DEB_DOC})
foreach(page tarnel_dovova tarnel_encoder_capture tarnel_encoder_report tarnel_encoder_sim)
  if(page STREQUAL tarnel_encoder_sim AND NOT TARNEL_POSIX_TOOLS)
    continue()
  endif()
  tarnel_gzip(${CMAKE_SOURCE_DIR}/packaging/linux/man/${page}.1 ${TARNEL_GZ}/${page}.1.gz)
  install(FILES ${TARNEL_GZ}/${page}.1.gz DESTINATION share/man/man1)
endforeach()

set(CPACK_PACKAGE_NAME tarnel-dovova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellwick Embedded")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Evaluation console for a rotary position encoder on a serial line")
# Lines of the long description stay within 80 columns once dpkg indents them by one.
set(CPACK_PACKAGE_DESCRIPTION "Qt console that plots an encoder's speed and angle live, shows a position
dial and readouts, sends the device's commands, reads and writes its registers
and follows its self-calibration. Includes tarnel_encoder_capture, which
records the device to CSV, tarnel_encoder_report, which evaluates a capture
(noise, accuracy, speed ripple, glitches) into a page with pictures and a JSON
file, and tarnel_encoder_sim, which plays the device on a pseudo-terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pellwick Embedded <tarnel@pellwick.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
