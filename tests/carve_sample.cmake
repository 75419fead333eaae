# Carves the shipped sample capture in a scratch folder and compares the
# carved image with the executable that went into the capture.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${SAMPLE}" DESTINATION "${WORK}")
# EMULATOR, when given, runs the program (wine for a Windows build).
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} "${BORVANE}" /r sample.raw /w sample /d
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "borvane failed (${status}): ${out}${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${WORK}/sample.pe" "${EXPECTED}"
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "sample.pe differs from ${EXPECTED}")
endif()
file(SIZE "${WORK}/sample.pre" pre)
file(SIZE "${WORK}/sample.post" post)
if(NOT pre EQUAL 174 OR NOT post EQUAL 51)
  message(FATAL_ERROR "unexpected side files: ${pre} and ${post} bytes")
endif()
file(REMOVE_RECURSE "${WORK}")
