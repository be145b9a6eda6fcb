# Warnings for the project's own targets (never third-party code).
function(zem_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    # g++ 12 raises false restrict and overflow alarms inside the standard
    # containers when it inlines them at -O2.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow>)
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
  # List-valued properties do not survive test discovery, so the discovered
  # cases get their labels and environment from a script run after discovery.
  set(_props TIMEOUT ${T_TIMEOUT})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ${_props})
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${_script}
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\" ENVIRONMENT \"${T_ENV}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# zem_bench(NAME <name> SOURCES <src...> [LIBS <lib...>])
function(zem_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  zem_warnings(${B_NAME})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
endfunction()
