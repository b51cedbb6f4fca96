# corvanel_test(<name> LABEL <unit|system|session|e2e> [TIMEOUT <seconds>] SOURCES <files...> LIBS <targets...>)
#
# One GoogleTest executable per call. Every test runs with HOME and the XDG folders
# pointed into a fresh temporary folder (see tests/support), never the real home. TIMEOUT
# replaces the preset's per-test limit for tests that must end well within it.
function(corvanel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  set(timeout)
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE corvanel_testsupport ${T_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} ${timeout}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
