# Shared helpers for targets, tests and fuzzers.

# Absolute source folder as the test programs see it (Windows programs run under Wine, which
# maps the Linux root to drive Z:).
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(QX_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
else()
  set(QX_TEST_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endif()

# qx_module_headers(<target> [PUBLIC <headers...>])
# Other libraries see only the listed headers, each as "<folder>/<header>", so an include names the
# module it comes from and a module's internals stay its own. The target's own sources, and the
# tests that link it, see every header of its folder under the same spelling.
function(qx_module_headers target)
  cmake_parse_arguments(H "" "" "PUBLIC" ${ARGN})
  file(RELATIVE_PATH module "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(pub "${CMAKE_BINARY_DIR}/include/public/${target}")
  set(priv "${CMAKE_BINARY_DIR}/include/private/${target}")
  file(REMOVE_RECURSE "${pub}" "${priv}")
  file(MAKE_DIRECTORY "${pub}" "${priv}")
  foreach(h IN LISTS H_PUBLIC)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${h}")
      message(FATAL_ERROR "${target}: public header ${module}/${h} does not exist")
    endif()
    get_filename_component(dir "${pub}/${module}/${h}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${h}" "${pub}/${module}/${h}" SYMBOLIC)
  endforeach()
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${priv}/${module}" SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${pub}")
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE "${priv}")
  else()
    # The private view first, so the target's own sources reach each header by one path only.
    target_include_directories(${target} PRIVATE "${priv}")
    target_include_directories(${target} PUBLIC "${pub}")
  endif()
  set_property(TARGET ${target} PROPERTY QX_PRIVATE_INCLUDE "${priv}")
endfunction()

# White-box tests see the internals of the libraries they link.
function(qx_private_view consumer)
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(type ${lib} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(dir ${lib} QX_PRIVATE_INCLUDE)
        if(dir)
          target_include_directories(${consumer} BEFORE PRIVATE "${dir}")
        endif()
      endif()
    endif()
  endforeach()
endfunction()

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
  qx_private_view(${T_NAME} ${T_LIBS})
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
  qx_private_view(${F_NAME} ${F_LIBS})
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
