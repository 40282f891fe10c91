# Runs the program with no display to connect to: it must print one line on standard
# error and end with exit status 101.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=BROADWAY_DISPLAY
          GDK_BACKEND=x11 ${PROGRAM}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)
string(STRIP "${err}" err_stripped)
string(REGEX MATCHALL "\n" newlines "${err_stripped}")
list(LENGTH newlines extra_lines)
if(NOT status EQUAL 101)
  message(FATAL_ERROR "expected exit status 101, got '${status}'; stderr:\n${err}")
endif()
if(err_stripped STREQUAL "" OR NOT extra_lines EQUAL 0)
  message(FATAL_ERROR "expected exactly one line on standard error, got:\n${err}")
endif()
message(STATUS "exit status 101 with: ${err_stripped}")
