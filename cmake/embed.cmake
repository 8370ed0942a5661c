# Writes the bytes of INPUT as a C array NAME (with NAME_len) into OUTPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}.\nextern \"C\" {\nextern const unsigned char ${NAME}[];\nextern const unsigned int ${NAME}_len;\nconst unsigned char ${NAME}[] = {${bytes}};\nconst unsigned int ${NAME}_len = ${len};\n}\n")
