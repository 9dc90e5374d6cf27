/*
 * Finds a deep link among the command-line arguments: it returns the first argument that, once
 * trimmed, starts with "tavro:" in any letter case.
 */
#include "app/pending_uri.h"

#include "clientcfg/bundle.h"

namespace tavro::app {

namespace {

bool StartsWithSchemeIgnoringCase(std::string_view text) {
  constexpr std::string_view kScheme = "tavro:";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string PendingURIFromArgs(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    const std::string_view trimmed = clientcfg::TrimSpace(arg);
    // Returns the trimmed text, so surrounding spaces never reach the importer.
    if (StartsWithSchemeIgnoringCase(trimmed)) return std::string(trimmed);
  }
  return {};
}

}  // namespace tavro::app
