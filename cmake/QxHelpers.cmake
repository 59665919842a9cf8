# Shared helpers for targets, tests and fuzzers.

# Absolute source folder as the test programs see it (Windows programs run under Wine, which
# maps the Linux root to drive Z:).
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(QX_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
else()
  set(QX_TEST_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()

# qx_add_gtest(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [LINUX_ONLY] [TIMEOUT <seconds>])
# Linux builds register every test case with CTest; Windows builds register the whole program
# once, because every start under Wine costs seconds.
function(qx_add_gtest)
  cmake_parse_arguments(T "LINUX_ONLY" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(QX_TEST_LABEL AND NOT QX_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(T_LINUX_ONLY AND WIN32)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE QX_SOURCE_DIR="${QX_TEST_SOURCE_DIR}")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS};wine")
  else()
    # Discovered tests take one label text; `ctest -L` matches a regular expression, so the
    # labels joined by commas still select by each name.
    string(REPLACE ";" "," labels "${T_LABELS}")
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  endif()
endfunction()

# qx_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...> [SECONDS <n>] [DICT <file>])
# Builds only with -DQX_FUZZ=ON (clang); the CTest entry runs the fuzzer for a bounded time
# from the seeds in tests/fuzz_seeds/<name> (copied to a scratch corpus so the tree stays clean).
function(qx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT QX_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} Threads::Threads)
  target_compile_definitions(${F_NAME} PRIVATE QX_SOURCE_DIR="${QX_TEST_SOURCE_DIR}")
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz_corpus/${F_NAME})
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz_seeds/${F_NAME})
  set(extra "")
  if(F_DICT)
    set(extra "-dict=${F_DICT}")
  endif()
  add_test(NAME ${F_NAME}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${F_NAME}> -DCORPUS=${corpus} -DSEEDS=${seeds}
                   -DSECONDS=${F_SECONDS} -DEXTRA=${extra} -P ${CMAKE_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
