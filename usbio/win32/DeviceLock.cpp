#include "usbio/DeviceLock.h"

#include <windows.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/OsSync.h"

namespace nurva::usbio {

namespace {

// The locks this process holds: one named event per device, shared by the links of the
// process that use the device. The event exists while some process has a handle to it.
struct HeldLock {
  HANDLE handle = nullptr;
  int users = 0;
};
// The table lives while a lock is held: made by the first, freed by the last release.
// It is no static object, so links closed at exit or unload, after the process's static
// objects are gone, still find it; and nothing of it is left once every link is closed.
Mutex gHeldMutex;
std::map<std::wstring, HeldLock>* gHeld = nullptr;

std::map<std::wstring, HeldLock>& HeldLocks() {
  if (!gHeld) gHeld = new std::map<std::wstring, HeldLock>;
  return *gHeld;
}

constexpr size_t kMaxNameChars = 200;  // well under MAX_PATH with the namespace prefix

// The object name for a device path: paths compare without regard to case, and a
// backslash is not allowed in the name after the namespace.
std::wstring LockName(const std::string& devicePath) {
  std::wstring name = L"NURVA_DLL.device.";
  for (unsigned char c : devicePath) {
    wchar_t w = static_cast<wchar_t>(c);
    if (w >= L'A' && w <= L'Z') w = static_cast<wchar_t>(w - L'A' + L'a');
    if (w == L'\\') w = L'#';
    name += w;
  }
  if (name.size() > kMaxNameChars) {
    // Keep the end (the part of a device path that tells devices apart) and a hash of all.
    size_t h = std::hash<std::wstring>{}(name);
    name = L"NURVA_DLL.device." + std::to_wstring(h) + L"." + name.substr(name.size() - (kMaxNameChars - 60));
  }
  return name;
}

// Creates the named event; `existed` when some process (this one excluded, see Acquire)
// had made it before.
HANDLE CreateNamed(const std::wstring& name, bool& existed) {
  for (const wchar_t* ns : {L"Global\\", L"Local\\"}) {
    const std::wstring full = ns + name;
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, full.c_str());
    if (h) {
      existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
      return h;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  return nullptr;
}

}  // namespace

TDeviceLock::Take TDeviceLock::Acquire(const std::string& devicePath) {
  Release();
  if (devicePath.empty()) return Take::Unknown;
  const std::wstring name = LockName(devicePath);
  std::lock_guard<Mutex> g(gHeldMutex);
  auto it = gHeld ? gHeld->find(name) : std::map<std::wstring, HeldLock>::iterator{};
  if (gHeld && it != gHeld->end()) {
    ++it->second.users;
    key_.assign(devicePath);
    keyName_ = name;
    return Take::Taken;
  }
  bool existed = false;
  HANDLE h = CreateNamed(name, existed);
  if (!h) return Take::Unknown;
  if (existed) {
    ::CloseHandle(h);
    return Take::HeldElsewhere;
  }
  HeldLocks()[name] = HeldLock{h, 1};
  key_.assign(devicePath);
  keyName_ = name;
  return Take::Taken;
}

void TDeviceLock::Release() {
  if (key_.empty()) return;
  std::lock_guard<Mutex> g(gHeldMutex);
  auto it = HeldLocks().find(keyName_);
  if (it != HeldLocks().end() && --it->second.users <= 0) {
    ::CloseHandle(it->second.handle);
    HeldLocks().erase(it);
    if (gHeld->empty()) {
      delete gHeld;
      gHeld = nullptr;
    }
  }
  key_.clear();
  keyName_.clear();
}

}  // namespace nurva::usbio
