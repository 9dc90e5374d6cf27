// Small text helpers for reading tool output and naming tool failures,
// shared by the Windows and Linux backends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/runner.h"

namespace tavro::clientnet {

// TrimSpace removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

// Fields splits s at runs of ASCII white space (a carriage return counts).
std::vector<std::string_view> Fields(std::string_view s);

// Lines splits s at line feeds.
std::vector<std::string_view> Lines(std::string_view s);

// LowerText lower-cases Latin (ASCII and Latin-1) and Cyrillic letters of a
// UTF-8 text; every other byte stays as it is.
std::string LowerText(std::string_view s);

// ToolError returns "<context>: <run error> (<output>)" with the run's error
// kept as the cause; the output is trimmed of white space when `trim`.
Error ToolError(std::string_view context, const RunOutput& run, bool trim = false);

// routeAlreadyExists reports whether the output of a failed route addition
// says that the route is there already ("exists" in any letter case, or
// the Russian "уже").
bool routeAlreadyExists(std::string_view output);

}  // namespace tavro::clientnet
