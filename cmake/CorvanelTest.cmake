# corvanel_test(<name> LABEL <unit|system|session|e2e> SOURCES <files...> LIBS <targets...>)
#
# One GoogleTest executable per call. Every test runs with HOME and the XDG folders
# pointed into a fresh temporary folder (see tests/support), never the real home.
function(corvanel_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE corvanel_testsupport ${T_LIBS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
