# Writes a C++ source that holds the bytes of a text file, so a library can carry the file without
# reading it at run time. Run as a script at build time:
#
#   cmake -DINPUT=<file> -DOUTPUT=<source.cc> -DNAMESPACE=<ns> -DNAME=<name> -P embed_text.cmake
#
# The source defines, in namespace NAMESPACE, `extern const char NAME[]` (the bytes, then a
# terminating NUL) and `extern const std::size_t NAME_size` (the number of bytes, NUL excluded).
# Every byte is written as a character escape, so the file's text needs no quoting and no literal
# length limit applies.
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Sixteen bytes a line, each as '\xNN'.
string(REPEAT "[0-9a-f]" 32 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")

file(RELATIVE_PATH shown "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
set(source "// Generated from ${shown} by cmake/embed_text.cmake at build time: do not edit.
#include <cstddef>

namespace ${NAMESPACE} {

extern const char ${NAME}[];
extern const std::size_t ${NAME}_size;

const char ${NAME}[] = {
${bytes}'\\0'};
const std::size_t ${NAME}_size = ${size};

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${source}")
