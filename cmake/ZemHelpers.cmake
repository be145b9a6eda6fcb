# Warnings for the project's own targets (never third-party code).
function(zem_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# zem_test(NAME <name> LABELS <label...> SOURCES <src...> [LIBS <lib...>] [TIMEOUT <s>])
# One GoogleTest executable; its cases are registered with CTest one by one.
function(zem_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  zem_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A list-valued property does not survive test discovery, so each test gets
  # its first label and the further ones (e.g. "threads") go on the folder,
  # which CTest applies to every test defined in it.
  list(POP_FRONT T_LABELS _first_label)
  if(T_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${T_LABELS})
  endif()
  set(_props LABELS ${_first_label} TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    list(APPEND _props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()

# zem_bench(NAME <name> SOURCES <src...> [LIBS <lib...>])
function(zem_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  zem_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
