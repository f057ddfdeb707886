# Shared third-party targets. Area-specific libraries are found in the area's own CMake file.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS system)
# Boost.URL: header-only use through <boost/url/src.hpp> in exactly one translation unit of the user.
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(QUILLAMAR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Boost.Asio with C++20 coroutines, shared by every async module.
add_library(quillamar_asio INTERFACE)
target_link_libraries(quillamar_asio INTERFACE Boost::system Threads::Threads)
target_compile_definitions(quillamar_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
