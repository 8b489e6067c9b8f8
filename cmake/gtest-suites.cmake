# Run after a native test program is linked (cmake -P): lists its tests and
# writes one ctest entry per test suite.
#
# A sanitized test program costs much processor time just to start and end
# (AddressSanitizer registers every global, LeakSanitizer scans the data at
# exit), more than most tests take. One process per suite rather
# than per test saves most of that and still keeps suites apart; a failing
# entry's output names the failing tests.
#
# In: EXE (the program), OUT (the file to write), DIR (the working folder),
# LABELS, TIMEOUT (seconds per entry), SKIP_EXIT (the status of a run whose
# tests all skipped, which ctest shows as skipped), and EACH_CASE=ON for an
# entry per test, for tests that take long each and are meant to run side by
# side.
cmake_policy(SET CMP0007 NEW)
string(REPLACE "," ";" LABELS "${LABELS}")

execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(entries)
set(suite)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, test lines are
  # indented; either may be followed by a "# TypeParam = ..." comment.
  if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT EACH_CASE)
      list(APPEND entries "${suite}")
    endif()
  elseif(EACH_CASE AND suite AND line MATCHES "^  ([^ #][^ ]*)( *#.*)?$")
    list(APPEND entries "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES entries)

set(content "# Written by gtest-suites.cmake from ${EXE}\n")
foreach(entry IN LISTS entries)
  set(filter "${entry}")
  if(NOT EACH_CASE)
    set(filter "${entry}.*")
  endif()
  string(APPEND content
    "add_test([==[${entry}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==] "
    "TIMEOUT ${TIMEOUT} LABELS [==[${LABELS}]==] SKIP_RETURN_CODE ${SKIP_EXIT})\n")
endforeach()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
