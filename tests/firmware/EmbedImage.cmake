# Writes the driver image as a byte array the test application links in.
#   cmake -DINPUT=<image.efi> -DOUTPUT=<file.cpp> -P EmbedImage.cmake
file(READ "${INPUT}" HEX HEX)
string(LENGTH "${HEX}" DIGITS)
math(EXPR SIZE "${DIGITS} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" BYTES "${BYTES}")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} at build time.\n"
     "extern \"C\" {\n"
     "extern const unsigned char gDriverImage[];\n"
     "extern const unsigned long long gDriverImageSize;\n"
     "alignas(16) const unsigned char gDriverImage[${SIZE}] = {\n${BYTES}\n};\n"
     "const unsigned long long gDriverImageSize = ${SIZE};\n"
     "}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
