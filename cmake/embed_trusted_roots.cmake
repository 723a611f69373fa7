# Script mode (cmake -P): writes OUTPUT, a C++ source holding every ROOTS_DIR/*.crt as one PEM text.
# Usage: cmake -DROOTS_DIR=<dir> -DOUTPUT=<file.cc> -P embed_trusted_roots.cmake
file(GLOB files ${ROOTS_DIR}/*.crt)
list(SORT files)
list(LENGTH files count)
set(hex "")
foreach(file ${files})
  file(READ ${file} content HEX)
  # A certificate file may lack its final line feed; keep the PEM blocks apart.
  string(APPEND hex "${content}0a")
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# Eight bytes per line keeps the generated file readable and the regex simple (CMake's has no {n}).
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${ROOTS_DIR} (${count} certificates); do not edit.
#include <cstddef>

namespace cairnvault::trusted_roots {
extern const unsigned char kPem[] = {
${bytes}
};
extern const std::size_t kPemSize = ${size};
extern const std::size_t kCount = ${count};
}  // namespace cairnvault::trusted_roots
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
