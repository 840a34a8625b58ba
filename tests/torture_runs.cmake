# Run after each build of a fault test program: lists its torture cases (the
# suites named Torture...) and writes CTest's torture.<prefix><case> run of
# each, under the leak checker, with ORVEX_TORTURE=case, so that each case
# sweeps the points its own row names (shim/torture.hpp). SETTINGS names the
# file orvex_torture_runs() in CMakeLists.txt generated: PROGRAM, PREFIX,
# LAUNCHER, ENVIRONMENT and OUTPUT.
include(${SETTINGS})
execute_process(COMMAND ${PROGRAM} --gtest_list_tests "--gtest_filter=Torture*:*/Torture*"
                OUTPUT_VARIABLE listed RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${failed}):\n${listed}")
endif()

set(script "")
set(count 0)
string(REPLACE "\n" ";" lines "${listed}")
foreach(line IN LISTS lines)
  # "Suite." lines, then "  Case" lines; either may end in "  # GetParam() = ...".
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+\\.)$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)$")
    set(name "${suite}${CMAKE_MATCH_1}")
    set(test "torture.${PREFIX}${name}")
    set(command "")
    foreach(word IN LISTS LAUNCHER ITEMS "${PROGRAM}" "--gtest_filter=${name}")
      string(APPEND command " [==[${word}]==]")
    endforeach()
    string(APPEND script "add_test([==[${test}]==]${command})\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==] TIMEOUT 300 "
      "PROCESSORS 2 SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no torture case")
endif()
file(WRITE "${OUTPUT}" "${script}")
