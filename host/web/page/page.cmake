# The browser page's sources, in the order they are joined.
set(QV_PAGE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/index.html)
set(QV_PAGE_CSS ${CMAKE_CURRENT_LIST_DIR}/page.css)
set(QV_PAGE_JS ${CMAKE_CURRENT_LIST_DIR}/util.js ${CMAKE_CURRENT_LIST_DIR}/storage.js ${CMAKE_CURRENT_LIST_DIR}/channel.js
  ${CMAKE_CURRENT_LIST_DIR}/session.js ${CMAKE_CURRENT_LIST_DIR}/video.js ${CMAKE_CURRENT_LIST_DIR}/pointer.js
  ${CMAKE_CURRENT_LIST_DIR}/keys.js ${CMAKE_CURRENT_LIST_DIR}/files.js ${CMAKE_CURRENT_LIST_DIR}/sound.js
  ${CMAKE_CURRENT_LIST_DIR}/p2p.js
  ${CMAKE_CURRENT_LIST_DIR}/app.js)

# The joined document in the build tree, for the page's own tests.
set(QV_BROWSER_PAGE_FILE ${PROJECT_BINARY_DIR}/web/page.html CACHE INTERNAL "The browser page as the host serves it")

# Adds the page's bytes to `target`.
function(qv_embed_browser_page target)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/browser_page.cpp)
  list(JOIN QV_PAGE_CSS "|" css)
  list(JOIN QV_PAGE_JS "|" js)
  add_custom_command(
    OUTPUT ${out_cpp} ${QV_BROWSER_PAGE_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/web
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${QV_PAGE_TEMPLATE} "-DCSS_FILES=${css}" "-DJS_FILES=${js}"
      -DOUT_HTML=${QV_BROWSER_PAGE_FILE} -DOUT_CPP=${out_cpp} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/join_page.cmake
    DEPENDS ${QV_PAGE_TEMPLATE} ${QV_PAGE_CSS} ${QV_PAGE_JS} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/join_page.cmake
    COMMENT "Joining the browser page"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()
