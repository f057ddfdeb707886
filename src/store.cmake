# Local chat store and file commands: no libraries beyond the core's own. The benchmark program
# (bench/store) prints cache and preload timings; it is built with the tests.
if(QUILLAMAR_BUILD_TESTS)
  add_executable(store_bench ${CMAKE_SOURCE_DIR}/bench/store/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE quillamar_core)
endif()
