#include "usbio/DeviceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace nurva::usbio {

namespace {

// The locks this process holds: one open file (and flock) per device, shared by the
// links of the process that use the device.
struct HeldLock {
  int fd = -1;
  int users = 0;
};
// The table lives while a lock is held: made by the first, freed by the last release.
// It is no static object, so links closed at exit or unload, after the process's static
// objects are gone, still find it; and nothing of it is left once every link is closed.
std::mutex gHeldMutex;
std::map<std::string, HeldLock>* gHeld = nullptr;

std::map<std::string, HeldLock>& HeldLocks() {
  if (!gHeld) gHeld = new std::map<std::string, HeldLock>;
  return *gHeld;
}

std::string LockPath(const std::string& devicePath) { return devicePath + ".lock"; }

// Opens and locks the lock file. The file is removed by the last holder; a file removed
// between our open and our flock is a stale one, so the open is repeated.
TDeviceLock::Take LockFile(const std::string& path, int& fdOut) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return TDeviceLock::Take::Unknown;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? TDeviceLock::Take::HeldElsewhere : TDeviceLock::Take::Unknown;
    }
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
      // Who holds it, for a look from outside the process.
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
      }
      fdOut = fd;
      return TDeviceLock::Take::Taken;
    }
    ::close(fd);
  }
  return TDeviceLock::Take::Unknown;
}

}  // namespace

TDeviceLock::Take TDeviceLock::Acquire(const std::string& devicePath) {
  Release();
  // Only a device that is a file (a bus socket) gets a lock file beside it. A USB device
  // named by its bus and ports ("usb:1-2") needs none: the kernel gives its interface to one
  // open handle at a time, so another process's claim already makes the open fail.
  if (devicePath.empty() || devicePath.front() != '/') return Take::Unknown;
  const std::string path = LockPath(devicePath);
  std::lock_guard<std::mutex> g(gHeldMutex);
  auto it = gHeld ? gHeld->find(path) : std::map<std::string, HeldLock>::iterator{};
  if (gHeld && it != gHeld->end()) {
    ++it->second.users;
    key_ = path;
    return Take::Taken;
  }
  int fd = -1;
  const Take t = LockFile(path, fd);
  if (t != Take::Taken) return t;
  HeldLocks()[path] = HeldLock{fd, 1};
  key_ = path;
  return Take::Taken;
}

void TDeviceLock::Release() {
  if (key_.empty()) return;
  std::lock_guard<std::mutex> g(gHeldMutex);
  auto it = HeldLocks().find(key_);
  if (it != HeldLocks().end() && --it->second.users <= 0) {
    // Removed while still locked, so no other process can lock this file and then lose it.
    ::unlink(key_.c_str());
    ::close(it->second.fd);
    HeldLocks().erase(it);
    if (gHeld->empty()) {
      delete gHeld;
      gHeld = nullptr;
    }
  }
  key_.clear();
}

}  // namespace nurva::usbio
