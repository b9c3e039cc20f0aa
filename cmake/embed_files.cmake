# Compiles files into the program. tovaki_embed_files(TARGET NAMESPACE FUNCTION FILES...) adds to
# TARGET a generated source that defines
#     std::span<const EmbeddedFile> NAMESPACE::FUNCTION()
# (tovaki/utils/embedded_file.h) listing the FILES, each given as "<name>=<path>", in that order.
# The source is made again whenever one of the files changes.
set(TOVAKI_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_FILE})

function(tovaki_embed_files)
  cmake_parse_arguments(PARSE_ARGV 0 embed "" "TARGET;NAMESPACE;FUNCTION" "FILES")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${embed_FUNCTION}.cc)
  set(paths "")
  foreach(entry IN LISTS embed_FILES)
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" files "${embed_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DEMBED_OUTPUT=${output} -DEMBED_NAMESPACE=${embed_NAMESPACE}
            -DEMBED_FUNCTION=${embed_FUNCTION} "-DEMBED_FILES=${files}" -P ${TOVAKI_EMBED_GENERATOR}
    DEPENDS ${paths} ${TOVAKI_EMBED_GENERATOR}
    COMMENT "Embedding ${embed_NAMESPACE}::${embed_FUNCTION}"
    VERBATIM)
  target_sources(${embed_TARGET} PRIVATE ${output})
endfunction()

# Script mode: writes EMBED_OUTPUT.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  string(REPLACE "|" ";" files "${EMBED_FILES}")
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(entry IN LISTS files)
    string(REGEX MATCH "^[^=]*" name "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    file(READ ${path} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
    # A final zero keeps empty files valid arrays; it is not counted in the size.
    string(APPEND arrays "alignas(16) const unsigned char kFile${index}[] = {\n${bytes}0};\n")
    string(APPEND entries "      {\"${name}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE ${EMBED_OUTPUT}.part
       "// Made by cmake/embed_files.cmake at build time; not to be edited.\n"
       "#include <span>\n\n#include \"tovaki/utils/embedded_file.h\"\n\n"
       "namespace {\n${arrays}}  // namespace\n\n"
       "namespace ${EMBED_NAMESPACE} {\n\n"
       "std::span<const tovaki::EmbeddedFile> ${EMBED_FUNCTION}() {\n"
       "  static const tovaki::EmbeddedFile files[] = {\n${entries}  };\n"
       "  return files;\n}\n\n}  // namespace ${EMBED_NAMESPACE}\n")
  file(RENAME ${EMBED_OUTPUT}.part ${EMBED_OUTPUT})
endif()
