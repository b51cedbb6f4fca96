# corvanel_embed_text(<out_var> NAME <name> NAMESPACE <namespace> COMMENT <text> INPUTS <files...>)
#
# Generates a C++ source in the current binary folder that defines <namespace>::<name>, an
# array of std::string_view with the bytes of each input file in order (see EmbedText.cmake),
# and sets <out_var> to its path for adding to a library.
function(corvanel_embed_text out_var)
  cmake_parse_arguments(E "" "NAME;NAMESPACE;COMMENT" "INPUTS" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DINPUTS=${E_INPUTS}" -DOUTPUT=${output}
            -DNAME=${E_NAME} -DNAMESPACE=${E_NAMESPACE}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${E_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
