# The sky-table importer reads a C source of the tables as it reads the plain listing: the data
# file rewritten with declarations, comments, commas, bracketed sizes and a table of references
# must give the same generated source, and a table cut short must fail with its name.
# Run as: cmake -DGEN=<importer> -DDATA=<data file> -DWORK=<scratch folder> -P this file.
file(READ ${DATA} text)
string(REGEX REPLACE "([0-9])[ \t]+" "\\1, " c_form "${text}")
string(REGEX REPLACE "\n([A-Za-z]+[0-9]+)\n" "\n};\n/* \\1 1 2 3 */\nstatic const double \\1[4] = { // 5 6\n" c_form "${c_form}")
set(c_form "#include <stddef.h>\nint unrelated = 0;\n${c_form}};\ndouble* refs[11] = { dataset320, datasetRad320 };\n")
file(WRITE ${WORK}/sky_c_form.h "${c_form}")

execute_process(COMMAND ${GEN} ${DATA} ${WORK}/sky_plain.cpp RESULT_VARIABLE plain_rc)
execute_process(COMMAND ${GEN} ${WORK}/sky_c_form.h ${WORK}/sky_c_form.cpp RESULT_VARIABLE c_rc)
if(NOT plain_rc EQUAL 0 OR NOT c_rc EQUAL 0)
  message(FATAL_ERROR "the importer failed: ${plain_rc} ${c_rc}")
endif()
file(READ ${WORK}/sky_plain.cpp plain)
file(READ ${WORK}/sky_c_form.cpp c_out)
if(NOT plain STREQUAL c_out)
  message(FATAL_ERROR "the C form of the tables imports differently from the listing")
endif()

string(REGEX REPLACE "limbDarkeningDataset720\n[^\n]*" "limbDarkeningDataset720\n1 2 3" short "${text}")
file(WRITE ${WORK}/sky_short.txt "${short}")
execute_process(COMMAND ${GEN} ${WORK}/sky_short.txt ${WORK}/sky_short.cpp RESULT_VARIABLE short_rc
                ERROR_VARIABLE short_err)
if(short_rc EQUAL 0 OR NOT short_err MATCHES "limbDarkeningDataset720 has 3 values, not 6")
  message(FATAL_ERROR "a short table was not reported: ${short_rc} ${short_err}")
endif()
