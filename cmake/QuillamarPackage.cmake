# The Debian package of the app: `cmake --build BUILD --target package` makes
# quillamar_VERSION_ARCH.deb with the app, its page files, the local service, the desktop entry and
# the icon. Its library dependencies come from dpkg-shlibdeps over the installed binary.
include(GNUInstallDirs)

# In a tree that also builds every test, `package` would first build all of them; there it packages
# what is built (build the quillamar target first).
if(QUILLAMAR_BUILD_TESTS)
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
endif()

install(TARGETS quillamar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/quillamar-service DESTINATION ${CMAKE_INSTALL_BINDIR})
# The page as the app embeds it (dist/ with the joined scripts), for the service and for reading.
install(DIRECTORY ${CMAKE_BINARY_DIR}/shell/page_root/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillamar/page)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/service/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillamar/service)
# The service's packages, from the pinned npm tree: ws, and its database (better-sqlite3, built on
# this machine, with the two small modules that find its native part); only what runs is shipped.
set(_svc_modules ${CMAKE_INSTALL_DATADIR}/quillamar/service/node_modules)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/ws/ DESTINATION ${_svc_modules}/ws)
install(FILES ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/package.json
              ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/LICENSE
        DESTINATION ${_svc_modules}/better-sqlite3)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/lib/ DESTINATION ${_svc_modules}/better-sqlite3/lib)
install(FILES ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/build/Release/better_sqlite3.node
        DESTINATION ${_svc_modules}/better-sqlite3/build/Release)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/bindings/ DESTINATION ${_svc_modules}/bindings)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/file-uri-to-path/ DESTINATION ${_svc_modules}/file-uri-to-path)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillamar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 64 128 256)
  set(_icon ${CMAKE_BINARY_DIR}/packaging/icon-${size}.png)
  if(NOT EXISTS ${_icon})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
    execute_process(COMMAND ${QUILLAMAR_NODE} ${PROJECT_SOURCE_DIR}/packaging/make-icon.mjs ${size} ${_icon}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME quillamar.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillamar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillamar)
set(CPACK_PACKAGE_CONTACT "Quillamar <dev@quillamar.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop chat client for gamers: friends, direct messages, servers and voice")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries: the service runs on Node; the updater installs through pkexec and apt.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_STRIP_FILES ON)
include(CPack)
