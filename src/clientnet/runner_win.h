// Pieces of the Windows runner, exposed for its tests (Windows only).
#pragma once

#include <string>
#include <string_view>

namespace tavro::clientnet {

// ToolOutputToUTF8 returns a tool's output as UTF-8. Output that is valid
// UTF-8 is returned unchanged; anything else is taken as text in
// `codepage` (route and netsh write in the console's OEM code page, cp866
// on Russian Windows) and converted. codepage 0 means the console's output
// code page, or the OEM code page when the program has no console.
std::string ToolOutputToUTF8(std::string raw, unsigned codepage = 0);

// IsValidUTF8 reports whether text is well-formed UTF-8.
bool IsValidUTF8(std::string_view text);

}  // namespace tavro::clientnet
