// Emulated USB devices for the libusb backend's tests and benchmark: a umockdev testbed
// whose usbfs device nodes are answered in this process.
//
// umockdev redirects the process's device and sysfs accesses through its preload library:
// a program calls RunUnderUmockdev first thing, which starts it again under
// umockdev-wrapper when it was started without it.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nurva::usbfs {

class UsbfsDevice;

// Starts the program again under umockdev-wrapper unless the preload library is already
// in place (or the wrapper is missing: then it returns). The sanitizers' runtime is then
// not the first library, which ASan is told not to check.
void RunUnderUmockdev(int argc, char** argv);
// True when the preload library is in place (the testbed can emulate devices).
bool Emulating();

// The sysfs path of the device on `port`.
std::string SysfsPath(int port);

struct DeviceSpec {
  int port = 1;  // on bus 1; also its device address
  uint16_t vendor = 0;
  uint16_t product = 0;
  bool configured = false;  // starts with configuration 1 set
};

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Adds a device; `handler` (which must stay attached while the testbed lives, or be
  // destroyed first) answers its usbfs requests; none: no requests are answered.
  // Returns its sysfs path.
  std::string Add(const DeviceSpec& spec, UsbfsDevice* handler);
  // Unplugs the device at `sysfsPath`.
  void Remove(const std::string& sysfsPath);
  // Sets a sysfs attribute of a device (the handler's configuration changes).
  void SetAttribute(const std::string& sysfsPath, const char* name, const std::string& value);

 private:
  UMockdevTestbed* bed_ = nullptr;
};

}  // namespace nurva::usbfs
