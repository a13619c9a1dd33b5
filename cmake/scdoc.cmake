# cmake -DSCDOC=scdoc -DIN=page.1.scd -DOUT=page.1 -P scdoc.cmake: one
# manual page from its scdoc source (scdoc reads standard input and writes
# standard output).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.new
                ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "scdoc failed on ${IN}: ${error}")
endif()
file(RENAME ${OUT}.new ${OUT})
