// The Wintun library file built into the program (64-bit x86), and the
// SHA-256 digest it must have. The build generates the definitions from the
// file named by TAVRO_WINTUN_DLL and the digest TAVRO_WINTUN_SHA256
// (tavro_embed, cmake/TavroEmbed.cmake); Windows builds only.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavro::clienttun {

std::span<const uint8_t> EmbeddedWintunDLL();
extern const std::string_view kWintunDLLSHA256;

}  // namespace tavro::clienttun
