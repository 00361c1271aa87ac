#include "usbio/DeviceLock.h"

#include <map>
#include <mutex>
#include <string>

#include "common/OsSync.h"
#include "usbio/DeviceLockOs.h"

namespace nurva::usbio {

namespace {

// The locks this process holds: one system lock per device, shared by the links of the
// process that use the device.
struct HeldLock {
  intptr_t handle = 0;
  int users = 0;
};
using HeldTable = std::map<std::string, HeldLock>;

// The table lives while a lock is held: made by the first, freed by the last release.
// It is no static object, so links closed at exit or unload, after the process's static
// objects are gone, still find it; and nothing of it is left once every link is closed.
Mutex gHeldMutex;
HeldTable* gHeld = nullptr;

}  // namespace

TDeviceLock::Take TDeviceLock::Acquire(const std::string& devicePath) {
  Release();
  const std::string key = lockos::LockKey(devicePath);
  if (key.empty()) return Take::Unknown;
  std::lock_guard<Mutex> g(gHeldMutex);
  if (gHeld) {
    if (auto it = gHeld->find(key); it != gHeld->end()) {
      ++it->second.users;
      key_ = key;
      return Take::Taken;
    }
  }
  intptr_t handle = 0;
  const Take t = lockos::OpenLock(key, handle);
  if (t != Take::Taken) return t;
  if (!gHeld) gHeld = new HeldTable;
  (*gHeld)[key] = HeldLock{handle, 1};
  key_ = key;
  return Take::Taken;
}

void TDeviceLock::Release() {
  if (key_.empty()) return;
  std::lock_guard<Mutex> g(gHeldMutex);
  if (gHeld) {
    if (auto it = gHeld->find(key_); it != gHeld->end() && --it->second.users <= 0) {
      lockos::CloseLock(key_, it->second.handle);
      gHeld->erase(it);
      if (gHeld->empty()) {
        delete gHeld;
        gHeld = nullptr;
      }
    }
  }
  key_.clear();
}

}  // namespace nurva::usbio
