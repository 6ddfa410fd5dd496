# Run after a test program is linked (cmake/ondrel.cmake, ondrel_test_program): lists its test cases and
# writes the CTest file that registers the program as shards of about SHARD_SIZE cases each.
#   cmake -DPROGRAM=<exe> -DNAME=<name> -DOUT=<file> -DWORKDIR=<dir> -DLABEL=<label> -DSHARD_SIZE=<n>
#         -DENVIRONMENT=<VAR=value,...> -P test_shards.cmake
execute_process(COMMAND ${PROGRAM} --gtest_list_tests --gtest_also_run_disabled_tests
                WORKING_DIRECTORY ${WORKDIR} OUTPUT_VARIABLE listing RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NAME}: listing its tests failed (${status}):\n${listing}")
endif()
# Suites start in the first column, their cases two spaces in.
string(REGEX MATCHALL "\n  [^\n]+" cases "\n${listing}")
list(LENGTH cases count)
if(count EQUAL 0)
  message(FATAL_ERROR "${NAME} has no tests")
endif()
math(EXPR shards "(${count} + ${SHARD_SIZE} - 1) / ${SHARD_SIZE}")
string(REPLACE "," ";" environment "${ENVIRONMENT}")

set(text "# Written by cmake/test_shards.cmake: ${count} cases of ${NAME} in ${shards} shards.\n")
math(EXPR last "${shards} - 1")
foreach(index RANGE ${last})
  # Bracket arguments keep every value as it is, whatever it holds.
  string(APPEND text "add_test([==[${NAME}:${index}]==] [==[${PROGRAM}]==] --gtest_also_run_disabled_tests)\n"
         "set_tests_properties([==[${NAME}:${index}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
         " LABELS ${LABEL} TIMEOUT 300 ENVIRONMENT [==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  foreach(pair IN LISTS environment)
    string(APPEND text ";${pair}")
  endforeach()
  string(APPEND text "]==])\n")
endforeach()
file(WRITE ${OUT} "${text}")
