// The usbfs side of an emulated USB device: answers the requests libusb makes on the
// device node (URBs submitted, reaped and discarded; configuration and claims) the way
// the kernel does, and records what reached the device.
//
// A programmer's bulk OUT transfers go to the firmware model of the virtual programmer;
// its IN transfers complete the host's pending reads. A silent device accepts OUT
// transfers and never completes a read.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace nurva::usbfs {

// One control transfer's setup packet.
struct ControlSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

class UsbfsDevice {
 public:
  struct Hooks {
    std::function<void(std::span<const uint8_t>)> out;  // a bulk OUT transfer
    std::function<void()> vendorRequest;                // host-to-device vendor request 1
    std::function<void(int)> configured;                // SETCONFIGURATION with its value
  };

  UsbfsDevice();
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  // Set before Attach.
  void SetHooks(Hooks h) { hooks_ = std::move(h); }
  // Claims of interfaces fail as when another program holds them.
  void SetClaimedElsewhere(bool b) { claimedElsewhere_ = b; }

  void Attach(UMockdevTestbed* bed, const std::string& node);
  void Detach();

  // One IN transfer for the next read (firmware side; any thread).
  bool QueueIn(std::span<const uint8_t> transfer);
  // From now on the device is gone: pending reads end with ENODEV, new URBs fail.
  void Unplug();

  std::vector<ControlSetup> Controls() const;
  std::vector<int> Configurations() const;
  std::vector<int> Claims() const;
  size_t PendingReads() const;

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the request record
    UMockdevIoctlData* buffer = nullptr;  // its data
  };

  static gboolean OnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  gboolean Handle(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  static void Release(Urb& u);

  Hooks hooks_;
  bool claimedElsewhere_ = false;
  UMockdevIoctlBase* base_ = nullptr;
  UMockdevTestbed* bed_ = nullptr;
  std::string node_;

  mutable std::mutex m_;
  bool gone_ = false;
  std::deque<Urb> done_;     // finished, waiting to be reaped
  std::deque<Urb> reads_;    // bulk IN waiting for data
  std::deque<std::vector<uint8_t>> inData_;
  std::vector<ControlSetup> controls_;
  std::vector<int> configurations_;
  std::vector<int> claims_;
};

}  // namespace nurva::usbfs
