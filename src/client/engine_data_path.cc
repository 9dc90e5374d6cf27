// The pumps that carry a connection's packets, its keepalive, and the
// counters they keep.
#include "client/engine_data_path.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/stop.h"
#include "netutil/coalescing_writer.h"
#include "orlo/record.h"

namespace tavro::client {

namespace {

constexpr uint8_t kKeepalivePayload[] = {0x01};

// kInboundBatch bounds the records the inbound pump takes in one batch.
constexpr size_t kInboundBatch = 64;

}  // namespace

void outboundPump(clienttun::Device& device, SessionSlot& slot, bool flush_early, TrafficCounters& traffic,
                  EndQueue& device_end) {
  std::vector<std::span<const uint8_t>> packets;
  while (true) {
    auto drained = device.ReadPackets(packets);
    if (!drained) {
      device_end.Put(drained.error());
      if (auto live = slot.Get()) live->ends.Put(drained.error());
      return;
    }
    if (packets.empty()) continue;
    const std::shared_ptr<LiveSession> live = slot.Get();
    if (!live) continue;
    const bool more_coming = netutil::MoreComing(*drained, flush_early);
    if (auto st = live->session->WriteRecords(orlo::RecordData, packets, more_coming); !st) {
      live->ends.Put(st.error());
      continue;
    }
    uint64_t bytes = 0;
    for (std::span<const uint8_t> p : packets) bytes += p.size();
    traffic.AddOut(packets.size(), bytes);
  }
}

void inboundPump(Session& session, clienttun::Device& device, TrafficCounters& traffic, EndQueue& ends,
                 EndQueue& device_end) {
  std::vector<std::vector<uint8_t>> bufs(kInboundBatch);
  std::vector<std::span<uint8_t>> packets;
  packets.reserve(kInboundBatch);
  while (true) {
    packets.clear();
    std::optional<Error> end;
    for (size_t i = 0; i < kInboundBatch && (i == 0 || session.RecordBuffered()); ++i) {
      // Opened in place in the session's read buffer (bufs[i] only for a
      // session that cannot); the batch takes only records already there,
      // so earlier payloads of the batch stay valid. The device may rewrite
      // their headers.
      auto rec = session.ReadRecordInPlace(bufs[i]);
      if (!rec) {
        end = rec.error();
        break;
      }
      if (rec->type == orlo::RecordData) {
        packets.push_back(rec->payload);
      } else if (rec->type == orlo::RecordClose) {
        end = Error::From(kServerClosed);
        break;
      }
      // Keepalives and record types this client does not know are ignored.
    }
    if (!packets.empty()) {
      // Counted before the device's write, which may rewrite the packets.
      uint64_t bytes = 0;
      for (std::span<uint8_t> p : packets) bytes += p.size();
      if (auto st = device.WritePackets(packets); !st) {
        device_end.Put(st.error());
        return ends.Put(st.error());
      }
      traffic.AddIn(packets.size(), bytes);
    }
    if (end) return ends.Put(*end);
  }
}

void keepaliveTask(std::stop_token stop, Session& session, std::chrono::milliseconds interval, EndQueue& ends) {
  while (!WaitForStopFor(stop, interval)) {
    if (auto st = session.WriteRecord(orlo::RecordKeepalive, kKeepalivePayload); !st) return ends.Put(st.error());
  }
}

TrafficCounts TrafficCounters::Read(std::chrono::steady_clock::time_point now) const {
  TrafficCounts c;
  c.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  c.packets_in = packets_in_.load(std::memory_order_relaxed);
  c.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  c.packets_out = packets_out_.load(std::memory_order_relaxed);
  c.seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  return c;
}

}  // namespace tavro::client
