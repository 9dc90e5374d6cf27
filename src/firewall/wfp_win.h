// The Filtering Platform keys and numbers that the firewall and the
// test stand-in fwpuclnt.dll share (Windows only): the system's layer and
// condition keys (MinGW's headers leave them out), our provider, sublayer
// and filter keys, and the weights. Header-only, so that the stand-in
// needs no library of ours.
#pragma once

#include <windows.h>

#include <cstdint>

namespace tavro::firewall::wfp {

// The layers our filters sit in: outbound connections (and the first
// outbound packet of a UDP flow) and accepted inbound ones, per family.
inline constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID kLayerAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID kLayerAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// The condition fields we use. At the ALE layers an ICMP packet's type is
// matched through the local port field.
inline constexpr GUID kFieldAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr GUID kFieldUserId = {0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};
inline constexpr GUID kFieldFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kFieldLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID kFieldRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID kFieldRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID kFieldLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID kFieldProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};

// Flags the headers leave out.
inline constexpr UINT32 kSessionFlagDynamic = 0x1;
inline constexpr UINT32 kProviderFlagPersistent = 0x1;
inline constexpr UINT16 kSublayerFlagPersistent = 0x1;
inline constexpr UINT32 kFilterFlagPersistent = 0x1;
inline constexpr UINT32 kFilterFlagClearActionRight = 0x8;

// Ours: the provider that owns everything we add, the sublayer our filters
// are weighed in, and the filters' keys: kFilterKeyBase with the filter's
// role and layer in the last two bytes (FilterKey).
inline constexpr GUID kProvider = {0x80f67916, 0x6a21, 0x4bfb, {0x90, 0x06, 0x4b, 0x2e, 0x38, 0x42, 0xe8, 0x97}};
inline constexpr GUID kSublayer = {0x3c52510f, 0x46cc, 0x4c1f, {0xb2, 0xed, 0x22, 0x07, 0x51, 0xb4, 0x59, 0xa6}};
inline constexpr GUID kFilterKeyBase = {0x17c27960, 0x902f, 0x42d0, {0x83, 0xa3, 0x66, 0x83, 0xd1, 0x72, 0x00, 0x00}};

// The sublayer's weight among the system's sublayers: as early as it goes.
inline constexpr UINT16 kSublayerWeight = 0xFFFF;
// Filter weights (FWP_UINT8, 0 to 15) in our sublayer: every permit
// outweighs the block.
inline constexpr UINT8 kPermitWeight = 12;
inline constexpr UINT8 kBlockWeight = 1;

// The DNS Client service's SID ("NT SERVICE\Dnscache"): S-1-5-80 and the
// SHA-1 of the service's name in upper case, UTF-16LE, as five
// little-endian numbers.
inline constexpr const wchar_t* kDnscacheSid = L"S-1-5-80-859482183-879914841-863379149-1145462774-2388618682";

inline GUID FilterKey(uint8_t role, uint8_t layer) {
  GUID key = kFilterKeyBase;
  key.Data4[6] = role;
  key.Data4[7] = layer;
  return key;
}

}  // namespace tavro::firewall::wfp
