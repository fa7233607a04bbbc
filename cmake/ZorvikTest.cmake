# zorvik_test(NAME SOURCES ... [LIBS ...] [DEFINITIONS ...] [TIMEOUT S]
#             [ENVIRONMENT ...] [LABELS ...] [TARGET_SPECIFIC]): one
# GoogleTest program, each of
# its tests registered with CTest so that `ctest -j` runs them side by side.
#
# TARGET_SPECIFIC marks a program whose faults may depend on the machine it
# runs on (the SDK, the codecs, the service's media and network, whole
# turns); its tests carry the label target-specific. With
# ZORVIK_TARGET_SPECIFIC_TESTS_ONLY (a cross build run under emulation) the
# other programs are neither built nor registered: their code is the same
# on every machine and the native passes run it.
option(ZORVIK_TARGET_SPECIFIC_TESTS_ONLY
  "Build and register only the test programs marked TARGET_SPECIFIC" OFF)

# GoogleTest's and GoogleMock's headers take seconds to parse in every test
# source: they are compiled once, into a precompiled header that every test
# program reuses. The anchor is an executable so that its code model (PIE)
# is the test programs' own.
add_executable(zorvik_test_pch EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/zorvik_test_pch.cc)
target_link_libraries(zorvik_test_pch PRIVATE GTest::gtest_main GTest::gmock)
zorvik_warnings(zorvik_test_pch)
target_precompile_headers(zorvik_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)

function(zorvik_test name)
  cmake_parse_arguments(ARG "TARGET_SPECIFIC" "TIMEOUT" "SOURCES;LIBS;DEFINITIONS;ENVIRONMENT;LABELS" ${ARGN})
  if(ZORVIK_TARGET_SPECIFIC_TESTS_ONLY AND NOT ARG_TARGET_SPECIFIC)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  zorvik_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${ARG_LIBS})
  target_precompile_headers(${name} REUSE_FROM zorvik_test_pch)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_TARGET_SPECIFIC)
    list(APPEND ARG_LABELS target-specific)
  endif()
  # An empty value would leave its key to take the next one's name.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    PROPERTIES ${properties})
  # Labels after the discovery, from a script of their own: through the
  # discovery's properties a list of them would be read as more
  # property-value pairs, and only the first label would stick.
  if(ARG_LABELS)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script}
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
endfunction()
