# Service proxy, uploads, image server and updater: libcurl for HTTP, libsodium for signatures.
pkg_check_modules(QUILLAMAR_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(QUILLAMAR_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(quillamar_core PUBLIC PkgConfig::QUILLAMAR_CURL PkgConfig::QUILLAMAR_SODIUM)
# Charset conversion and Unicode upper-casing of service answers.
pkg_check_modules(QUILLAMAR_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(quillamar_core PUBLIC PkgConfig::QUILLAMAR_ICU)
