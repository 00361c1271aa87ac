// A programmer belongs to one host process at a time: the link holds a lock named after
// its device from before it opens the device until it has closed it. The system releases
// the lock when the process ends, however it ends.
//
// Linux: flock() on "<device path>.lock" next to the device, which also holds the
// holder's process id. Windows: a named kernel object whose name is made from the device
// path; it lives as long as a handle to it is open.
//
// Links of one process share the lock of a device: a second link of the same process to
// the same device is not refused here.
#pragma once

#include <cstdint>
#include <string>

namespace nurva::usbio {

class TDeviceLock {
 public:
  enum class Take {
    Taken,          // this process holds the lock now
    HeldElsewhere,  // another process holds it
    Unknown,        // the lock could not be made (no rights, no room): nothing is held
  };

  TDeviceLock() = default;
  ~TDeviceLock() { Release(); }
  TDeviceLock(const TDeviceLock&) = delete;
  TDeviceLock& operator=(const TDeviceLock&) = delete;

  // Takes the lock of `devicePath`; a lock this object held before is released first.
  Take Acquire(const std::string& devicePath);
  void Release();
  bool Held() const { return !key_.empty(); }

 private:
  std::string key_;  // the device's lock name while held
};

}  // namespace nurva::usbio
