# Script mode: writes OUTPUT, a C++ source that registers the bytes of INPUT as the
# resource NAME of type TYPE.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," array "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" array "${array}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}: the program's resource ${NAME}.\n"
"#include \"platform/resources/Resources.h\"\n\n"
"namespace {\n\n"
"const unsigned char kBytes[] = {\n${array}0};\n\n"
"const vesk::resources::Registration kRegistration(${TYPE}, u\"${NAME}\", kBytes, ${size});\n\n"
"}  // namespace\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
