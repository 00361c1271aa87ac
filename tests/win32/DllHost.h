// What a test program needs to load the built library as a host does: the paths the build
// passes turned into Windows paths, exports bound by name, and the process's thread count.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace nurva::test::dll {

using AbortAllFn = uint8_t(__stdcall*)();
using GetProgIDsFn = void(__stdcall*)(int32_t*, char*);
using ChannelFn = void(__stdcall*)(int32_t, int32_t*, char*);

// The build passes host paths; under Wine the host's root is drive Z:.
inline std::string WindowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

template <class Fn>
Fn Proc(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(m, name)));
}

// A library as a host binds it: loaded from `path`, with the exports every host test calls,
// and freed when the object goes unless the test freed it already.
struct HostLibrary {
  HMODULE module = nullptr;
  AbortAllFn AbortAll = nullptr;
  GetProgIDsFn GetProgIDs = nullptr;
  ChannelFn ClosePort = nullptr;

  HostLibrary() = default;
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;
  ~HostLibrary() {
    if (module) ::FreeLibrary(module);
  }
  // False when the library does not load or lacks one of the exports.
  bool LoadFrom(const std::string& path) {
    module = ::LoadLibraryA(WindowsPath(path).c_str());
    if (!module) return false;
    AbortAll = Proc<AbortAllFn>(module, "AbortAll");
    GetProgIDs = Proc<GetProgIDsFn>(module, "GetProgIDs");
    ClosePort = Proc<ChannelFn>(module, "ClosePort");
    return AbortAll && GetProgIDs && ClosePort;
  }
};

inline int ThreadsOfThisProcess() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te;
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
    n += te.th32OwnerProcessID == ::GetCurrentProcessId();
  ::CloseHandle(snap);
  return n;
}

}  // namespace nurva::test::dll
