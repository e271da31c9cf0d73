# Assembles the page document from web/ into a generated source file.
file(GLOB_RECURSE TARNU_WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
add_custom_command(
  OUTPUT ${GEN_DIR}/page_document.cpp
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/web/assemble.py ${CMAKE_SOURCE_DIR}/web/page.html ${GEN_DIR}/page_document.cpp
  DEPENDS ${TARNU_WEB_SOURCES}
  COMMENT "Assembling the page document")
add_custom_target(tarnu_page DEPENDS ${GEN_DIR}/page_document.cpp)
list(APPEND TARNU_GENERATED_CORE_SOURCES ${GEN_DIR}/page_document.cpp)
