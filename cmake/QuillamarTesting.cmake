# quillamar_add_test(NAME SOURCES a.cpp [b.cpp...] LIBS lib... [LABELS l...] [TIMEOUT s])
# One GoogleTest executable; each of its tests is registered with CTest when ctest runs.
# Each label L also names a target tests_L that builds every test executable carrying it, so a
# stage that runs `ctest -L L` builds only what it runs.
include(GoogleTest)
function(quillamar_add_test name)
  if(NOT QUILLAMAR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
