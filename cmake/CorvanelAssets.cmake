# corvanel_pack_assets(<target> <folder> [BUILT_BY <stamp file>])
#
# Makes the static library <target> that holds every file of <folder> (a built web page:
# index.html, scripts, styles, pictures) Brotli-packed. The reader that serves them
# (programs/editor/ui/window_assets.h: editor_asset, editor_content_security_policy) is added by
# each caller with target_sources(), so that every source lies in the folder that declares its
# library; the library links what the reader needs. The files are packed again whenever one of
# them changes; a folder that the build itself writes names the stamp file its build step
# touches instead.
function(corvanel_pack_assets target folder)
  cmake_parse_arguments(PARSE_ARGV 2 pack "" "BUILT_BY" "")
  if(pack_BUILT_BY)
    set(inputs ${pack_BUILT_BY})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_packed.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND corvanel-pack-assets ${folder} ${output}
    DEPENDS corvanel-pack-assets ${inputs}
    COMMENT "Packing the page in ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC tl_expected PRIVATE PkgConfig::BROTLIDEC)
endfunction()
