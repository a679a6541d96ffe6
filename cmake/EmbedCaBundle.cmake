# Writes the trusted root certificates of a PEM bundle into a C++ source as one string constant.
# Run at build time: cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P EmbedCaBundle.cmake
file(READ "${INPUT}" bundle)
if(NOT bundle MATCHES "BEGIN CERTIFICATE")
  message(FATAL_ERROR "No certificate in ${INPUT}")
endif()
# A raw string literal carries the PEM text unchanged; compilers limit the length of one literal,
# so the text is split into adjacent literals of at most 16000 characters.
string(LENGTH "${bundle}" length)
set(pieces "")
set(offset 0)
while(offset LESS length)
  string(SUBSTRING "${bundle}" ${offset} 16000 piece)
  string(APPEND pieces "R\"qsca(${piece})qsca\"\n")
  math(EXPR offset "${offset} + 16000")
endwhile()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time.\n#include \"http/TlsTrust.h\"\n\nnamespace qs::http::tls {\n\nconst char* const builtinCaBundle =\n${pieces};\n\n} // namespace qs::http::tls\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
