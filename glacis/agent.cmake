# The ICE agent's interop peer (driven by tests/glacis/ against a browser) and its connect benchmark.
if(QUILLAMAR_BUILD_TESTS)
  add_executable(glacis_interop_peer ${PROJECT_SOURCE_DIR}/tests/glacis/interop_peer.cpp)
  target_link_libraries(glacis_interop_peer PRIVATE glacis nlohmann_json::nlohmann_json)
endif()
add_executable(glacis_connect_bench EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/bench/glacis-agent/connect_bench.cpp)
target_link_libraries(glacis_connect_bench PRIVATE glacis)
