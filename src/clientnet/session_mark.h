// The mark of our own session's traffic, shared by the marked name lookup,
// the policy routing and the kill switch's block.
#pragma once

#include <cstdint>

namespace tavro::clientnet {

// kSessionMark is the socket mark (SO_MARK) our session's connection carries
// on Linux: the block lets out what carries it, and policy routing keeps
// what does not carry it away from the server route.
inline constexpr uint32_t kSessionMark = 0x7461;  // "ta"

}  // namespace tavro::clientnet
