# Assembles the page document from web/ (skeleton, style sheets, scripts, pictures) into one
# generated source file defining kPageDocument; any change below web/ rebuilds it. The
# assembled document is also left beside it as page.html, to be looked at.
file(GLOB_RECURSE TARNU_WEB_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/web/*.html ${CMAKE_SOURCE_DIR}/web/*.css ${CMAKE_SOURCE_DIR}/web/*.js
     ${CMAKE_SOURCE_DIR}/web/*.svg ${CMAKE_SOURCE_DIR}/web/*.png)
add_custom_command(
  OUTPUT ${GEN_DIR}/page_document.cpp ${GEN_DIR}/page.html
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/web/assemble.py ${CMAKE_SOURCE_DIR}/web
          ${GEN_DIR}/page_document.cpp ${GEN_DIR}/page.html
  DEPENDS ${CMAKE_SOURCE_DIR}/web/assemble.py ${TARNU_WEB_SOURCES}
  COMMENT "Assembling the page document"
  VERBATIM)
add_custom_target(tarnu_page DEPENDS ${GEN_DIR}/page_document.cpp)
list(APPEND TARNU_GENERATED_CORE_SOURCES ${GEN_DIR}/page_document.cpp)
