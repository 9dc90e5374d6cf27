// A stand-in wintun.dll for tests: the library's functions with its ring
// semantics kept in memory, and a test-controlled other end in place of the
// network stack. One adapter and session at a time.
//
//   Wintun side (what the program calls)       other end (what a test calls)
//   ReceivePacket / ReleaseReceivePacket  <-   TavroStandinInject
//   AllocateSendPacket / SendPacket       ->   TavroStandinTake
//   ReceivePacket fails with EOF          <-   TavroStandinEndSession(After)
//   packets received, not yet released    ->   TavroStandinOutstanding
//
// Each ring holds `capacity` bytes; a packet takes its size plus a 4-byte
// header, rounded up to 4, as in the real rings. A full ring refuses the
// packet with ERROR_BUFFER_OVERFLOW; packets larger than 0xFFFF bytes are
// refused with ERROR_INVALID_PARAMETER. The read event is manual-reset and
// set while packets wait or the session has ended.
//
// With TAVRO_WINTUN_STANDIN_ECHO=1 in the environment the other end answers
// every ICMP echo request the program sends with its reply, so a whole
// program can carry traffic through the adapter without a test inside it.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


namespace {

constexpr DWORD kMaxPacket = 0xFFFF;
constexpr DWORD kMinRing = 0x20000;
constexpr DWORD kMaxRing = 0x4000000;

DWORD Footprint(DWORD size) { return (size + 4 + 3) & ~DWORD{3}; }

struct Ring {
  std::deque<std::vector<BYTE>> packets;
  DWORD used = 0;  // bytes taken, packets in flight included
};

struct Adapter {
  std::wstring name;
  std::wstring type;
};

struct Session {
  Adapter* adapter = nullptr;
  DWORD capacity = 0;
  HANDLE read_event = nullptr;
  bool ended = false;
  LONG end_after = -1;  // receives left before the session ends; -1: no end set
  Ring to_program;                                 // ReceivePacket side
  Ring from_program;                               // SendPacket side
  std::deque<std::unique_ptr<std::vector<BYTE>>> out;  // received, not yet released
  std::deque<std::unique_ptr<std::vector<BYTE>>> sending;  // allocated, not yet sent
};

std::mutex mu;
Adapter* current_adapter = nullptr;
Session* current = nullptr;
LONG sessions_started = 0;

bool EchoOn() {
  const char* v = std::getenv("TAVRO_WINTUN_STANDIN_ECHO");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

uint16_t Checksum(const BYTE* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2 != 0) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// EchoReply turns an IPv4 ICMP echo request into its reply in place.
bool EchoReply(std::vector<BYTE>& p) {
  if (p.size() < 28 || (p[0] >> 4) != 4) return false;
  const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || p.size() < ihl + 8 || p[9] != 1 || p[ihl] != 8) return false;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[8] = 64;
  p[10] = p[11] = 0;
  const uint16_t ip_sum = Checksum(p.data(), ihl);
  p[10] = static_cast<BYTE>(ip_sum >> 8);
  p[11] = static_cast<BYTE>(ip_sum);
  p[ihl] = 0;
  p[ihl + 2] = p[ihl + 3] = 0;
  const uint16_t icmp_sum = Checksum(p.data() + ihl, p.size() - ihl);
  p[ihl + 2] = static_cast<BYTE>(icmp_sum >> 8);
  p[ihl + 3] = static_cast<BYTE>(icmp_sum);
  return true;
}

// Push adds a packet for the program to read; false when the ring is full.
bool PushToProgram(Session& s, std::vector<BYTE> packet) {
  const DWORD need = Footprint(static_cast<DWORD>(packet.size()));
  if (s.to_program.used + need > s.capacity) return false;
  s.to_program.used += need;
  s.to_program.packets.push_back(std::move(packet));
  SetEvent(s.read_event);
  return true;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type, const GUID*) {
  std::lock_guard lock(mu);
  if (name == nullptr || tunnel_type == nullptr || current_adapter != nullptr) {
    SetLastError(current_adapter != nullptr ? ERROR_ALREADY_EXISTS : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  current_adapter = new Adapter{name, tunnel_type};
  return current_adapter;
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lock(mu);
  if (adapter == current_adapter) {
    delete current_adapter;
    current_adapter = nullptr;
  }
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  std::lock_guard lock(mu);
  if (adapter == nullptr || adapter != current_adapter || current != nullptr || capacity < kMinRing ||
      capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session;
  s->adapter = current_adapter;
  s->capacity = capacity;
  s->read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  current = s;
  ++sessions_started;
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (s == nullptr || s != current) return;
  CloseHandle(s->read_event);
  delete s;
  current = nullptr;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  return static_cast<Session*>(session)->read_event;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (s->end_after == 0) s->ended = true;
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->to_program.packets.empty()) {
    ResetEvent(s->read_event);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  s->out.push_back(std::make_unique<std::vector<BYTE>>(std::move(s->to_program.packets.front())));
  s->to_program.packets.pop_front();
  if (s->to_program.packets.empty()) ResetEvent(s->read_event);
  if (s->end_after > 0) --s->end_after;
  *size = static_cast<DWORD>(s->out.back()->size());
  return s->out.back()->data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  for (auto it = s->out.begin(); it != s->out.end(); ++it) {
    if ((*it)->data() == packet) {
      s->to_program.used -= Footprint(static_cast<DWORD>((*it)->size()));
      s->out.erase(it);
      return;
    }
  }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size == 0 || size > kMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD need = Footprint(size);
  if (s->from_program.used + need > s->capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  s->from_program.used += need;
  s->sending.push_back(std::make_unique<std::vector<BYTE>>(size));
  return s->sending.back()->data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(session);
  for (auto it = s->sending.begin(); it != s->sending.end(); ++it) {
    if ((*it)->data() != packet) continue;
    std::vector<BYTE> p = std::move(**it);
    s->sending.erase(it);
    if (EchoOn()) {
      s->from_program.used -= Footprint(static_cast<DWORD>(p.size()));
      if (EchoReply(p)) PushToProgram(*s, std::move(p));
      return;
    }
    s->from_program.packets.push_back(std::move(p));
    return;
  }
}

__declspec(dllexport) void WINAPI WintunSetLogger(void*) {}

// --- the other end, for tests ------------------------------------------------

// TavroStandinInject queues a packet for the program to read. FALSE with
// ERROR_NOT_READY without a session, ERROR_BUFFER_OVERFLOW when full.
__declspec(dllexport) BOOL WINAPI TavroStandinInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  if (current == nullptr) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (!PushToProgram(*current, std::vector<BYTE>(packet, packet + size))) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  return TRUE;
}

// TavroStandinTake takes the oldest packet the program sent: its size in
// *size; FALSE with ERROR_NO_MORE_ITEMS when there is none.
__declspec(dllexport) BOOL WINAPI TavroStandinTake(BYTE* buf, DWORD cap, DWORD* size) {
  std::lock_guard lock(mu);
  if (current == nullptr || current->from_program.packets.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  std::vector<BYTE> p = std::move(current->from_program.packets.front());
  current->from_program.packets.pop_front();
  current->from_program.used -= Footprint(static_cast<DWORD>(p.size()));
  *size = static_cast<DWORD>(p.size());
  std::memcpy(buf, p.data(), p.size() < cap ? p.size() : cap);
  return TRUE;
}

// TavroStandinEndSession ends the session from the driver's side: reads
// fail with ERROR_HANDLE_EOF from now on.
__declspec(dllexport) BOOL WINAPI TavroStandinEndSession() {
  std::lock_guard lock(mu);
  if (current == nullptr) return FALSE;
  current->ended = true;
  SetEvent(current->read_event);
  return TRUE;
}

// TavroStandinEndSessionAfter ends the session once the program has
// received `packets` more packets: the receive after those fails with
// ERROR_HANDLE_EOF.
__declspec(dllexport) BOOL WINAPI TavroStandinEndSessionAfter(DWORD packets) {
  std::lock_guard lock(mu);
  if (current == nullptr) return FALSE;
  current->end_after = static_cast<LONG>(packets);
  return TRUE;
}

// TavroStandinOutstanding returns how many received packets the program
// has not released yet (0 without a session).
__declspec(dllexport) LONG WINAPI TavroStandinOutstanding() {
  std::lock_guard lock(mu);
  return current == nullptr ? 0 : static_cast<LONG>(current->out.size());
}

// TavroStandinState reports whether an adapter and a session are open and
// how many sessions were started in all.
__declspec(dllexport) void WINAPI TavroStandinState(BOOL* adapter_open, BOOL* session_open, LONG* started) {
  std::lock_guard lock(mu);
  *adapter_open = current_adapter != nullptr;
  *session_open = current != nullptr;
  *started = sessions_started;
}

}  // extern "C"
