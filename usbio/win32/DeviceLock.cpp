// The device lock on Windows: a named event made from the device path, which exists while
// some process has a handle to it.
#include <windows.h>

#include <functional>
#include <string>

#include "usbio/DeviceLockOs.h"

namespace nurva::usbio::lockos {

using Take = TDeviceLock::Take;

namespace {

constexpr size_t kMaxNameChars = 200;  // well under MAX_PATH with the namespace prefix

std::wstring Widen(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w += static_cast<wchar_t>(c);
  return w;
}

// Creates the named event; `existed` when some process (this one excluded: its links share
// the handle it holds) had made it before.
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

// The object name for a device path: paths compare without regard to case, and a
// backslash is not allowed in the name after the namespace.
std::string LockKey(const std::string& devicePath) {
  if (devicePath.empty()) return {};
  std::string name = "NURVA_DLL.device.";
  for (char c : devicePath) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '#';
    name += c;
  }
  if (name.size() > kMaxNameChars) {
    // Keep the end (the part of a device path that tells devices apart) and a hash of all.
    const size_t h = std::hash<std::wstring>{}(Widen(name));
    name = "NURVA_DLL.device." + std::to_string(h) + "." + name.substr(name.size() - (kMaxNameChars - 60));
  }
  return name;
}

Take OpenLock(const std::string& key, intptr_t& handle) {
  bool existed = false;
  HANDLE h = CreateNamed(Widen(key), existed);
  if (!h) return Take::Unknown;
  if (existed) {
    ::CloseHandle(h);
    return Take::HeldElsewhere;
  }
  handle = reinterpret_cast<intptr_t>(h);
  return Take::Taken;
}

void CloseLock(const std::string&, intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace nurva::usbio::lockos
