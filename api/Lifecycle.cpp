// Load and unload of the library: the single-attach guard, and stopping the links on
// unload so that no receive thread runs in code that is being unmapped.
//
// Windows: the first AbortAll pins the image (PinLibraryModule), so FreeLibrary never
// unmaps it once a thread of the library may run; the process detach of a FreeLibrary
// then only comes while nothing of the library runs, and gives back what the runtime
// keeps for the image. At process exit the other threads are gone and nothing is done.
#include <atomic>

#include "api/CallPattern.h"

#ifdef _WIN32
#include <windows.h>

namespace __gnu_cxx {
// Frees the C++ runtime's emergency exception pool; the runtime, linked into this image,
// would otherwise keep it after every unload.
void __freeres() noexcept;
}  // namespace __gnu_cxx
#endif

namespace nurva::api {

inline constexpr const char* kAlreadyInUse = "!!! NURVA.DLL already in use !!!";

enum class AttachReason { ProcessAttach, ProcessDetach, Other };

namespace {
std::atomic<bool> gInUse{false};
}

// False when the attach must fail: the library is already in use in this process.
bool LibraryAttach(AttachReason reason) {
  switch (reason) {
    case AttachReason::ProcessAttach:
      if (gInUse.exchange(true)) return false;
      return true;
    case AttachReason::ProcessDetach:
      gInUse.store(false);
      return true;
    case AttachReason::Other:
      return true;
  }
  return true;
}

}  // namespace nurva::api

#ifdef _WIN32

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  using namespace nurva::api;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      if (!LibraryAttach(AttachReason::ProcessAttach)) {
        OutputDebugStringA(kAlreadyInUse);
        return FALSE;
      }
      return TRUE;
    case DLL_PROCESS_DETACH:
      if (reserved == nullptr) {
        // FreeLibrary of an image that was never pinned: no list, no thread. Should the pin
        // have failed, the links are stopped here, every wait bounded (ReleaseListForUnload).
        ReleaseListForUnload();
        __gnu_cxx::__freeres();
      }
      LibraryAttach(AttachReason::ProcessDetach);
      return TRUE;
    default:
      LibraryAttach(AttachReason::Other);
      return TRUE;
  }
}

#else

namespace {
__attribute__((constructor)) void OnLoad() { nurva::api::LibraryAttach(nurva::api::AttachReason::ProcessAttach); }
__attribute__((destructor)) void OnUnload() {
  nurva::api::ReleaseListForUnload();
  nurva::api::LibraryAttach(nurva::api::AttachReason::ProcessDetach);
}
}  // namespace

#endif
