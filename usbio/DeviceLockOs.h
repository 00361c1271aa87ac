// What each platform gives the device lock: the name of a device's lock and the system
// object behind it. The table of the locks this process holds is shared (DeviceLock.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "usbio/DeviceLock.h"

namespace nurva::usbio::lockos {

// The lock's name for `devicePath`, the same for every process; empty when the device
// gets no lock.
std::string LockKey(const std::string& devicePath);
// Takes the system's lock named `key`; its handle in `handle` when Taken.
TDeviceLock::Take OpenLock(const std::string& key, intptr_t& handle);
// Gives it back; called by the last link of this process that held it.
void CloseLock(const std::string& key, intptr_t handle);

}  // namespace nurva::usbio::lockos
