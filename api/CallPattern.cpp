#include "api/CallPattern.h"

#include <atomic>
#include <chrono>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nurva::api {

TUSBRdrLst* RdrList = nullptr;
SharedTimedMutex ListLock;

namespace {

// The calling thread's hold on ListLock: the outermost lock object of the thread took it,
// the ones nested inside (calls from a message pass) took nothing.
#ifdef _WIN32
// In a TLS slot of the library's own, given back at unload: a thread_local would go
// through the thread runtime, which keeps a TLS index of its own after every unload.
static_assert(static_cast<int>(ListHold::None) == 0, "a thread that never set its slot holds nothing");
ThreadSlot gHoldSlot;
ListHold Hold() { return static_cast<ListHold>(gHoldSlot.Get()); }
void SetHold(ListHold h) { gHoldSlot.Set(static_cast<uintptr_t>(h)); }
#else
thread_local ListHold tHold = ListHold::None;
ListHold Hold() { return tHold; }
void SetHold(ListHold h) { tHold = h; }
#endif

// How long unload waits for the lock: a host that unloads while another of its threads is
// still inside a call must not hang in the loader for good.
constexpr auto kUnloadLockWait = std::chrono::milliseconds(2000);

}  // namespace

ListHold ThisThreadHolds() { return Hold(); }

SharedListLock::SharedListLock() {
  if (Hold() != ListHold::None) return;
  ListLock.lock_shared();
  took_ = true;
  SetHold(ListHold::Shared);
}

SharedListLock::~SharedListLock() {
  if (!took_) return;
  SetHold(ListHold::None);
  ListLock.unlock_shared();
}

TUSBRdrLst* SharedListLock::List() const { return Hold() == ListHold::Exclusive ? nullptr : RdrList; }

ExclusiveListLock::ExclusiveListLock() {
  if (Hold() != ListHold::None) return;
  ListLock.lock();
  took_ = true;
  SetHold(ListHold::Exclusive);
}

ExclusiveListLock::~ExclusiveListLock() {
  if (!took_) return;
  SetHold(ListHold::None);
  ListLock.unlock();
}

void CopyText(const std::string& text, char* buf) {
  if (!buf) return;
  const size_t n = std::strlen(text.c_str());  // up to the first NUL byte
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

bool CheckChannel(int32_t Channel, int32_t& res, std::string& text) {
  // Inside discovery on this thread the list is still being built: it is not there yet.
  TUSBRdrLst* list = Hold() == ListHold::Exclusive ? nullptr : RdrList;
  if (!list) {
    text = "USB not connected!!";
    res = Ord(TPrgResult::progBusy);
    return false;
  }
  if (Channel < 0 || Channel > list->GetCount() - 1) {
    text = "illegal port number";
    res = Ord(TPrgResult::noProg);
    return false;
  }
  if (list->GetItem(Channel)->busy.load()) {
    text = "Busy";
    res = Ord(TPrgResult::progBusy);
    return false;
  }
  return true;
}

void ReleaseListForUnload() {
  if (Hold() != ListHold::None) return;  // unloaded from inside a call: its list is in use
  std::unique_lock<SharedTimedMutex> lock(ListLock, std::defer_lock);
  if (!lock.try_lock_for(kUnloadLockWait)) return;
  SetHold(ListHold::Exclusive);
  if (RdrList) {
    try {
      RdrList->ReleaseForUnload();
      delete RdrList;
    } catch (...) {
    }
    RdrList = nullptr;
  }
  SetHold(ListHold::None);
}

void PinLibraryModule() {
#ifdef _WIN32
  static std::atomic<bool> pinned{false};
  if (pinned.load()) return;
  // Pinned, the image stays until the process ends whatever FreeLibrary does; a pin
  // that fails leaves the unload path, which stops the links with bounded waits.
  HMODULE self = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&PinLibraryModule), &self))
    pinned.store(true);
#endif
}

}  // namespace nurva::api
