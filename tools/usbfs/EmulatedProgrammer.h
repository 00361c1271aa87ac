// A programmer on emulated usbfs: the virtual programmer's firmware model behind a
// umockdev USB device, for the libusb backend's tests and benchmark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/sim/Firmware.h"
#include "tools/sim/VirtualProgrammer.h"
#include "tools/usbfs/Testbed.h"
#include "tools/usbfs/UsbfsDevice.h"

namespace nurva::usbfs {

class EmulatedProgrammer {
 public:
  // Plugs a programmer made from `cfg` into `bed` at `port`, with `ids`. A programmer
  // claimed elsewhere starts configured and refuses every claim.
  EmulatedProgrammer(Testbed& bed, int port, uint16_t vendor, uint16_t product, const sim::ProgrammerConfig& cfg,
                     bool claimedElsewhere = false);
  ~EmulatedProgrammer();
  EmulatedProgrammer(const EmulatedProgrammer&) = delete;
  EmulatedProgrammer& operator=(const EmulatedProgrammer&) = delete;

  UsbfsDevice& Dev() { return dev_; }
  sim::Firmware& Fw() { return *fw_; }
  const std::string& Sysfs() const { return sys_; }

 private:
  const std::string sys_;
  UsbfsDevice dev_;
  std::unique_ptr<sim::Firmware> fw_;
};

}  // namespace nurva::usbfs
