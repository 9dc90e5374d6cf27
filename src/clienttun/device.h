// Device: the host side of the tunnel, a virtual network adapter that the
// engine reads the host's outgoing IP packets from and writes the returning
// packets to. On Windows it is a Wintun adapter; on Linux a TUN device.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/runner.h"

namespace tavro::clienttun {

// kDefaultName is the adapter name used when the caller gives none.
inline constexpr std::string_view kDefaultName = "Tavro";
// kMTU is the adapter's MTU.
inline constexpr int kMTU = 1280;

// kDeviceClosed is the error of Read and Write on a closed device.
inline constexpr ErrorKind kDeviceClosed{"tun: device closed"};

// Device is safe for one Read caller, one Write caller and Close from a third
// thread at the same time.
class Device {
 public:
  virtual ~Device() = default;

  // Close wakes a Read that is waiting (it fails with kDeviceClosed), waits
  // until running Read and Write calls have returned, then removes the
  // adapter (when the reader holds a batch of ReadPackets that uses the
  // device's buffers, once it gives the batch back). A second Close does
  // nothing. Always succeeds.
  virtual Status Close() = 0;

  // Name returns the adapter name as the system reported it at creation.
  virtual std::string Name() const = 0;

  // Read blocks until one packet is there or the device is closed, copies it
  // into buf and returns its length; a packet longer than buf is cut to
  // buf.size(). Returns 0 when the layer delivered nothing. Fails with the
  // layer's error, or kDeviceClosed after Close.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Write hands one packet to the adapter and returns its full length; when
  // the adapter's queue is full the packet is dropped and still reported as
  // written. Fails with the layer's error, or kDeviceClosed after Close.
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;

  // Pending reports, without waiting, whether a Read would find a packet at
  // once. Devices that cannot tell return false. Cheap enough to call per
  // packet.
  virtual bool Pending() { return false; }

  // ReadPackets blocks until at least one packet is there (or the device is
  // closed), then takes without waiting what else the device holds, up to
  // one batch. Returns true when the batch left the device empty (nothing
  // would join its packets soon: a lone packet goes out at once), false
  // when more packets wait behind it. Errors as Read's. By default one
  // packet per call, through Read and Pending.
  //
  // The packets may lie in the device's own buffers (the Windows device
  // hands out the ring's slots): they stay valid until the reader's next
  // ReadPackets or Read, which gives them back, and a Close meanwhile does
  // not take them away (the device is let go once the reader returns them,
  // or when it is destroyed). So the reader finishes with a batch, sealing
  // it included, before it asks again.
  virtual Result<bool> ReadPackets(std::vector<std::span<const uint8_t>>& packets);

  // WritePackets hands a batch of packets to the adapter; it may rewrite
  // their bytes (a device that merges TCP segments fixes the headers of the
  // first). Errors as Write's. By default one Write per packet.
  virtual Status WritePackets(std::span<const std::span<uint8_t>> packets);

 private:
  std::vector<uint8_t> read_buf_;  // the default ReadPackets' packet
};

// OpenOptions are the knobs of OpenDevice; the defaults are the product's.
struct OpenOptions {
  // Runs the address commands; nullptr means clientnet::DefaultRunner().
  clientnet::Runner* runner = nullptr;
  // The address command is retried this often until the limit has passed
  // since the first attempt (a new adapter is not ready at once).
  std::chrono::milliseconds retry_interval{200};
  std::chrono::milliseconds retry_limit{8000};
  // Linux: open the device with TCP segmentation and checksum offloads when
  // the kernel takes them (the Windows adapter has none).
  bool offloads = true;
};

// OpenDevice creates the adapter `name` ("Tavro" when empty), gives it the
// host address and mask of `address` (IPv4 with prefix length, such as
// "10.7.3.9/24"), enables it and sets MTU 1280. Errors: "create TUN (run as
// Administrator; need wintun.dll beside exe): ..." on Windows and
// "create TUN (run as root): ..." on Linux when the adapter cannot be
// created, "invalid CIDR address: ..." for a bad address, the address
// command's "<command line>: <cause> (<output>)" after the last attempt, and
// on Windows "prepare wintun.dll: ...". On failure nothing is left open.
// The device is created in the calling thread's network namespace.
Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, std::string_view address,
                                           const OpenOptions& options = {});

// CheckTunRights fails when this process may not create the adapter, so
// that a command can refuse before it dials a server (a session it opens
// would replace the user's live one, only to fail on the adapter): on Linux
// without CAP_NET_ADMIN (root has it), on Windows without administrator
// rights (a start that is not elevated). The error is OpenDevice's: "create
// TUN (run as root): Operation not permitted" or "create TUN (run as
// Administrator; need wintun.dll beside exe): <access denied text>". When
// the rights cannot be read it passes, and OpenDevice tells.
Status CheckTunRights();

// DeviceOpener is how the engine opens its device; OpenDevice by default,
// a fake in tests.
using DeviceOpener =
    std::function<Result<std::unique_ptr<Device>>(std::string_view name, std::string_view address)>;

// DefaultDeviceOpener returns OpenDevice with the default options.
DeviceOpener DefaultDeviceOpener();

}  // namespace tavro::clienttun
