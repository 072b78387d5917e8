# Writes the page side of the bridge (bridge.js) into a C++ source as one raw string.
#   cmake -DINPUT=<bridge.js> -DOUTPUT=<bridge_script.cpp> -P embed_page_bridge.cmake
file(READ ${INPUT} KELVADO_BRIDGE_SOURCE)
string(FIND "${KELVADO_BRIDGE_SOURCE}" ")kelvado_bridge\"" KELVADO_BRIDGE_CLASH)
if(NOT KELVADO_BRIDGE_CLASH EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string's closing delimiter")
endif()
file(WRITE ${OUTPUT}.tmp "// Generated from src/shell/gtk/bridge.js by cmake/embed_page_bridge.cmake.\n"
  "#include \"shell/gtk/bridge_script.h\"\n\n"
  "namespace kelvado {\n\n"
  "std::string_view page_bridge_source() {\n"
  "  static constexpr char kSource[] = R\"kelvado_bridge(${KELVADO_BRIDGE_SOURCE})kelvado_bridge\";\n"
  "  return {kSource, sizeof(kSource) - 1};\n"
  "}\n\n"
  "}  // namespace kelvado\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
