# corvanel_test(<name> LABEL <unit|system|session|e2e> [TIMEOUT <seconds>] [AS_USER]
#               SOURCES <files...> LIBS <targets...>)
#
# One GoogleTest executable per call. Every test runs with HOME and the XDG folders
# pointed into a fresh temporary folder (see tests/support), never the real home. TIMEOUT
# replaces the preset's per-test limit for tests that must end well within it.
#
# AS_USER, for the tests of what the program does with its own and other users' files:
# the whole program also runs once as an ordinary user, as the test "as_user:<name>"
# (label as_user), when the tests run as root; run by anyone else it is reported skipped,
# since every test already runs as that user (tests/support/run_as_user.sh).
function(corvanel_test name)
  cmake_parse_arguments(T "AS_USER" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
    # Listing a sanitized test binary's tests can take several seconds under the suite's load;
    # past the default 5 s ctest gives the whole run up.
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} ${timeout}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_AS_USER)
    add_test(NAME as_user:${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/run_as_user.sh $<TARGET_FILE:${name}>)
    set_tests_properties(as_user:${name} PROPERTIES LABELS as_user SKIP_RETURN_CODE 77 ${timeout})
  endif()
endfunction()
