# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -P embed.cmake
# Writes a C++ source that defines velkor::bridge::detail::contract_text() as the exact bytes of
# INPUT, so the library carries the document and never opens a file for it.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keeps the generated file readable.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from bridge-contract.json; do not edit.\n"
  "#include \"bridge/contract.h\"\n\n"
  "namespace velkor::bridge::detail {\n"
  "namespace {\n"
  "constexpr unsigned char kText[${size}] = {\n    ${bytes}\n};\n"
  "}  // namespace\n\n"
  "std::string_view contract_text() { return {reinterpret_cast<const char*>(kText), sizeof kText}; }\n\n"
  "}  // namespace velkor::bridge::detail\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
