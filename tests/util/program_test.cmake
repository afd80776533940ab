# vesperon_program_test(<exe> SOURCES ... [LIBS ...] [TIMEOUT s])
# An integration test executable that starts the built program through tests/util/running_program.hpp:
# built after `vesperon`, told its path as VESPERON_EXECUTABLE, linked with what the runner's HTTP
# client needs, labelled "integration".
include_guard(GLOBAL)

function(vesperon_program_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  vesperon_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} Boost::system Threads::Threads
    LABELS integration TIMEOUT ${ARG_TIMEOUT})
  add_dependencies(${name} vesperon)
  target_compile_definitions(${name} PRIVATE VESPERON_EXECUTABLE="$<TARGET_FILE:vesperon>")
endfunction()
