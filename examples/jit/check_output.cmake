# cmake -DRUN=<launcher|...> -DEXE=<example> -DTABLE=<exports.tsv> -DEXPECTED=<file>
#       -DACTUAL=<file> -P check_output.cmake
# Runs the JIT example, compares its standard output byte for byte with the
# expected file, and checks that a missing signature table is refused.
string(REPLACE "|" ";" run "${RUN}")
execute_process(COMMAND ${run} ${EXE} ${TABLE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(WRITE ${ACTUAL} "${out}")
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
    message(FATAL_ERROR "exit ${rc}\nstderr: ${err}\nstdout (${ACTUAL}), expected ${EXPECTED}:\n${out}")
endif()
execute_process(COMMAND ${run} ${EXE} ${TABLE}.missing OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 2 OR NOT err MATCHES "cannot read")
    message(FATAL_ERROR "a missing table: exit ${rc}, stderr: ${err}")
endif()
