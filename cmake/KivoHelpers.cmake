# kivo_add_test(name SOURCES ... LIBS ...): one GoogleTest binary, its cases
# registered with CTest when the tests run (not at build time).
function(kivo_add_test name)
  if(NOT KIVO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# kivo_add_fuzzer(name SOURCES ... LIBS ... [CI_SECONDS n]): a libFuzzer
# target; with CI_SECONDS it also runs as a bounded CTest case.
function(kivo_add_fuzzer name)
  if(NOT KIVO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "CI_SECONDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_CI_SECONDS AND KIVO_TESTS)
    add_test(NAME ${name}.bounded_run
      COMMAND ${name} -max_total_time=${F_CI_SECONDS} -rss_limit_mb=2048 -timeout=10)
    set_tests_properties(${name}.bounded_run PROPERTIES TIMEOUT 600)
  endif()
endfunction()
