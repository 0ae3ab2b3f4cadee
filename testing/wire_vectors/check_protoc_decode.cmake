# cmake -DPROTOC=... -DSOURCE_DIR=... -DVECTOR=name -DMESSAGE=type
#       -DSCHEMA=path.proto -P check_protoc_decode.cmake
# Fails unless protoc decodes SOURCE_DIR/testing/wire_vectors/VECTOR.bin as
# MESSAGE into exactly the text of VECTOR.txt.
set(directory ${SOURCE_DIR}/testing/wire_vectors)
execute_process(
  COMMAND ${PROTOC} --proto_path=${SOURCE_DIR} --decode=${MESSAGE} ${SCHEMA}
  WORKING_DIRECTORY ${SOURCE_DIR}
  INPUT_FILE ${directory}/${VECTOR}.bin
  OUTPUT_VARIABLE decoded
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "protoc --decode=${MESSAGE} failed (${result}): ${errors}")
endif()
file(READ ${directory}/${VECTOR}.txt expected)
if(NOT decoded STREQUAL expected)
  message(FATAL_ERROR
    "protoc decodes ${VECTOR}.bin as\n${decoded}\nexpected\n${expected}")
endif()
message(STATUS "${VECTOR}.bin decodes as ${VECTOR}.txt")
