# Call audio engine: Opus, and the platform layers for devices, noise suppression, resampling and
# real-time scheduling.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
target_link_libraries(quillamar_core PUBLIC PkgConfig::OPUS quillamar_audio_device quillamar_noise_suppressor
                      quillamar_resampler quillamar_realtime)

# Benchmarks: built on request (`--target audio_bench`), never part of the test run.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/../bench/audio/audio_bench.cpp)
  pkg_check_modules(SOXR IMPORTED_TARGET soxr)
  if(SOXR_FOUND)
    add_executable(audio_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/../bench/audio/audio_bench.cpp)
    target_link_libraries(audio_bench PRIVATE quillamar_core PkgConfig::SOXR)
  endif()
endif()
