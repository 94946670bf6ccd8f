# `make package`: brenvo_{version}_amd64.deb. The executable in /usr/bin, the window module in
# /usr/lib/brenvo, templates and static files in /usr/share/brenvo (the program looks there
# when they are not beside it), the menu entry with its icons, and the server's service unit.
include(GNUInstallDirs)

install(TARGETS brenvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BRENVO_WINDOW)
  install(TARGETS brenvo_window LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/brenvo)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/templates ${CMAKE_SOURCE_DIR}/static DESTINATION ${CMAKE_INSTALL_DATADIR}/brenvo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brenvo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/brenvo.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The PNG sizes were drawn from brenvo.svg (rsvg-convert -w N -h N).
foreach(size 16 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/brenvo-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME brenvo.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brenvo.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brenvo.env DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME brenvo.env.example)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The copyright file: ours, then each vendored front-end library's own licence.
set(BRENVO_COPYRIGHT ${CMAKE_BINARY_DIR}/copyright)
file(READ ${CMAKE_SOURCE_DIR}/packaging/copyright.head copyright_text)
file(GLOB vendor_licences ${CMAKE_SOURCE_DIR}/static/vendor/*/LICENSE*)
foreach(licence ${vendor_licences})
  get_filename_component(vendor_dir ${licence} DIRECTORY)
  get_filename_component(vendor ${vendor_dir} NAME)
  file(READ ${licence} licence_text)
  string(REGEX REPLACE "\n" "\n " licence_text "${licence_text}")
  string(REGEX REPLACE "\n \n" "\n .\n" licence_text "${licence_text}")
  string(APPEND copyright_text "Files: usr/share/brenvo/static/vendor/${vendor}/*\nLicense: see below\n ${licence_text}\n\n")
endforeach()
file(WRITE ${BRENVO_COPYRIGHT} "${copyright_text}")
install(FILES ${BRENVO_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brenvo <suporte@brenvo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CRM de vendas em torno do WhatsApp")
set(CPACK_PACKAGE_DESCRIPTION
    "Projetos com leads num quadro kanban, números de WhatsApp, conversas ao vivo, campanhas e um clone de IA. Aplicativo de desktop e servidor multiempresa.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window module is loaded only when a window opens; its libraries come along all the same.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, tar, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
