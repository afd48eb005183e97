# Writes every numeric E* macro that <errno.h> defines for the compiler CXX's
# target as C++ initialisers {"EPERM", 1}, into OUTPUT. Aliases defined as
# another name (EWOULDBLOCK EAGAIN) are left out: they have no number of
# their own.
execute_process(
  COMMAND "${CXX}" -dM -E -x c++ -
  INPUT_FILE "${CMAKE_CURRENT_LIST_DIR}/target_errno_table.h"
  OUTPUT_VARIABLE macros
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CXX} could not preprocess <errno.h>")
endif()
string(REGEX MATCHALL "#define E[A-Z0-9]+ [0-9]+" defines "${macros}")
set(table "")
foreach(define IN LISTS defines)
  string(REGEX REPLACE "#define (E[A-Z0-9]+) ([0-9]+)" "{\"\\1\", \\2}," row "${define}")
  string(APPEND table "${row}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${table}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
