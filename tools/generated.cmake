# Sources generated at build time into ${GEN_DIR}: the table of HTML named character
# references, from Python's copy of the HTML standard's table.
set(TARNU_ENTITIES_SOURCE ${GEN_DIR}/html_entities_table.cpp)
add_custom_command(
  OUTPUT ${TARNU_ENTITIES_SOURCE}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_entities.py ${TARNU_ENTITIES_SOURCE}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_entities.py
  COMMENT "Generating the HTML named character reference table"
  VERBATIM)
add_custom_target(tarnu_generated DEPENDS ${TARNU_ENTITIES_SOURCE})
list(APPEND TARNU_GENERATED_LIB_SOURCES ${TARNU_ENTITIES_SOURCE})
