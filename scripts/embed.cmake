# Turns IN (any file) into a C++ source defining lm::web::page() over its exact bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from src/web/index.html; do not edit.\n#include \"web/page.hpp\"\n\nnamespace {\nconst unsigned char kPage[] = {${bytes}0};\n}\n\nnamespace lm::web {\nstd::string_view page() { return {reinterpret_cast<const char*>(kPage), ${size}}; }\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
