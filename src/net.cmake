# Service proxy, uploads, image server and updater: libcurl for HTTP, libsodium for signatures.
pkg_check_modules(QUILLAMAR_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QUILLAMAR_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(quillamar_core PUBLIC PkgConfig::QUILLAMAR_CURL PkgConfig::QUILLAMAR_SODIUM)
