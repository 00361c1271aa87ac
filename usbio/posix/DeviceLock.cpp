// The device lock on Linux: flock() on "<device path>.lock" beside a bus socket.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "usbio/DeviceLockOs.h"

namespace nurva::usbio::lockos {

using Take = TDeviceLock::Take;

std::string LockKey(const std::string& devicePath) {
  // Only a device that is a file (a bus socket) gets a lock file beside it. A USB device
  // named by its bus and ports ("usb:1-2") needs none: the kernel gives its interface to one
  // open handle at a time, so another process's claim already makes the open fail.
  if (devicePath.empty() || devicePath.front() != '/') return {};
  return devicePath + ".lock";
}

// Opens and locks the lock file. The file is removed by the last holder; a file removed
// between our open and our flock is a stale one, so the open is repeated.
Take OpenLock(const std::string& path, intptr_t& handle) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Take::Unknown;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      return e == EWOULDBLOCK ? Take::HeldElsewhere : Take::Unknown;
    }
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
        opened.st_dev == named.st_dev) {
      // Who holds it, for a look from outside the process.
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
      }
      handle = fd;
      return Take::Taken;
    }
    ::close(fd);
  }
  return Take::Unknown;
}

void CloseLock(const std::string& path, intptr_t handle) {
  // Removed while still locked, so no other process can lock this file and then lose it.
  ::unlink(path.c_str());
  ::close(static_cast<int>(handle));
}

}  // namespace nurva::usbio::lockos
