# The Debian package (`cpack -G DEB` in the build folder, or `make package`): the program, its
# desktop entry and the bundle icons in the hicolor theme, named by the application's identity.
include(GNUInstallDirs)

install(TARGETS quarvane-uploader RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/quarvane-uploader.desktop.in
    ${PROJECT_BINARY_DIR}/packaging/${QUARVANE_IDENTIFIER}.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${QUARVANE_IDENTIFIER}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The PNG bundle icons; icon.icns and icon.ico are other systems' formats.
foreach(icon 32x32 128x128 128x128@2)
    set(file ${icon})
    if(icon STREQUAL "128x128@2")
        set(file 128x128@2x)
    endif()
    install(FILES ${QUARVANE_ICONS_DIR}/${file}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon}/apps
        RENAME ${QUARVANE_IDENTIFIER}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUARVANE_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${QUARVANE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT ${QUARVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends: the packages of the shared libraries the program links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
