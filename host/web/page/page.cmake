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
# The page's crypto for browsers without WebCrypto: the noble packages pinned in package-lock.json
# beside this file (installed by scripts/setup), bundled by esbuild into one module.
set(QV_PAGE_CRYPTO_FILE ${PROJECT_BINARY_DIR}/web/page_crypto.mjs CACHE INTERNAL "The page's bundled crypto module")

set(_qv_page_dir ${CMAKE_CURRENT_LIST_DIR})
find_program(QV_NODE node)
if(NOT QV_NODE)
  message(FATAL_ERROR "node was not found: the browser page embeds a crypto bundle built with node at build time. "
    "Install node and npm, then run scripts/setup.")
endif()
foreach(_qv_pkg @noble/ciphers @noble/curves @noble/hashes esbuild)
  if(NOT EXISTS ${_qv_page_dir}/node_modules/${_qv_pkg}/package.json)
    message(FATAL_ERROR "${_qv_pkg} is missing from host/web/page/node_modules: the browser page's crypto bundle is "
      "built from it. Run scripts/setup (or `npm ci` in host/web/page).")
  endif()
endforeach()

# Adds the page's bytes to `target`.
function(qv_embed_browser_page target)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/browser_page.cpp)
  list(JOIN QV_PAGE_CSS "|" css)
  list(JOIN QV_PAGE_JS "|" js)
  add_custom_command(
    OUTPUT ${QV_PAGE_CRYPTO_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/web
    COMMAND ${QV_NODE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bundle.mjs ${QV_PAGE_CRYPTO_FILE}
    DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bundle.mjs ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/script_crypto.mjs ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package-lock.json
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/node_modules/.package-lock.json
    COMMENT "Bundling the browser page's crypto"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out_cpp} ${QV_BROWSER_PAGE_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/web
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${QV_PAGE_TEMPLATE} "-DCSS_FILES=${css}" "-DJS_FILES=${js}"
      -DCRYPTO_FILE=${QV_PAGE_CRYPTO_FILE} -DOUT_HTML=${QV_BROWSER_PAGE_FILE} -DOUT_CPP=${out_cpp}
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/join_page.cmake
    DEPENDS ${QV_PAGE_TEMPLATE} ${QV_PAGE_CSS} ${QV_PAGE_JS} ${QV_PAGE_CRYPTO_FILE}
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/join_page.cmake
    COMMENT "Joining the browser page"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
endfunction()
