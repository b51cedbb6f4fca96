# corvanel_pack_assets(<target> <folder>)
#
# Makes the static library <target> that holds every file of <folder> (a built web page:
# index.html, scripts, styles, pictures) Brotli-packed, and the reader that serves them
# (platform/window_assets.h: editor_asset, editor_content_security_policy). The files are
# packed again whenever one of them changes.
function(corvanel_pack_assets target folder)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_packed.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND corvanel-pack-assets ${folder} ${output}
    DEPENDS corvanel-pack-assets ${inputs}
    COMMENT "Packing the page in ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${output} ${PROJECT_SOURCE_DIR}/src/platform/window_assets.cpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC tl_expected PRIVATE PkgConfig::BROTLIDEC)
endfunction()
