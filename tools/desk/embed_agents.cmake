# Writes OUTPUT, a header that carries the desk agent scripts byte for byte:
# AGENT_PS1 as kPowerShellAgentScript, AGENT_LINUX as kLinuxAgentScript. A script that is
# not there yet is carried as an empty text.
function(embed_constant out name file)
  if(EXISTS "${file}")
    file(READ "${file}" hex HEX)
  else()
    set(hex "")
  endif()
  if(hex STREQUAL "")
    string(APPEND ${out} "inline constexpr std::string_view ${name};\n")
  else()
    string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND ${out} "inline constexpr char ${name}Bytes[] = {${bytes}};\n"
           "inline constexpr std::string_view ${name}(${name}Bytes, sizeof ${name}Bytes);\n")
  endif()
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(text "// Generated at build time from the desk agent scripts.\n#pragma once\n\n#include <string_view>\n\nnamespace brelk::desk {\n\n")
embed_constant(text kPowerShellAgentScript "${AGENT_PS1}")
embed_constant(text kLinuxAgentScript "${AGENT_LINUX}")
string(APPEND text "\n}  // namespace brelk::desk\n")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
