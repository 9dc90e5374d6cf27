# Generates wintun_embedded.cc: the bytes of ${DLL} and the expected digest
# ${SHA256} (64 lowercase hex characters, pinned by whoever picks the file,
# so that a different file fails the check at start instead of being used).
# SHA256=COMPUTE takes the file's own digest (the test stand-in, built here).
if(SHA256 STREQUAL "COMPUTE")
  file(SHA256 "${DLL}" SHA256)
endif()
file(READ "${DLL}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "#include \"clienttun/wintun_embedded.h\"\n"
  "namespace tavro::clienttun {\n"
  "namespace { const uint8_t kBytes[] = {${bytes}}; }\n"
  "std::span<const uint8_t> EmbeddedWintunDLL() { return kBytes; }\n"
  "const std::string_view kWintunDLLSHA256 = \"${SHA256}\";\n"
  "}  // namespace tavro::clienttun\n")
