# vesperon_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Declares the static library vesperon_<name> for src/<name>, with src/ as its include root.
function(vesperon_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vesperon_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vesperon_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(vesperon_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} vesperon_warnings)
  target_compile_definitions(vesperon_${name} PUBLIC VESPERON_SOURCE_ROOT="${VESPERON_SOURCE_ROOT}")
endfunction()

# vesperon_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose cases ctest discovers at test time, so a build never runs tests.
function(vesperon_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} "${CMAKE_SOURCE_DIR}/tests/util/test_start.cpp")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vesperon_warnings)
  target_compile_definitions(${name} PRIVATE
    VESPERON_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    VESPERON_SOURCE_ROOT="${VESPERON_SOURCE_ROOT}"
    VESPERON_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
