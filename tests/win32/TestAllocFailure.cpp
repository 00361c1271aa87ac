// The test build of the library can be made to fail every allocation of its own code, so
// a test sees what the exports do when one fails inside them; and it counts the bytes its
// own code holds, so a test sees a leak of the library apart from the system's and its
// own memory.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> gFail{false};
std::atomic<long long> gLiveBytes{0};

void* Allocate(std::size_t n) {
  if (gFail.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) {
    gLiveBytes += static_cast<long long>(_msize(p));
    return p;
  }
  throw std::bad_alloc();
}

void Release(void* p) {
  if (!p) return;
  gLiveBytes -= static_cast<long long>(_msize(p));
  std::free(p);
}
}  // namespace

// Replace the runtime's operator new and delete inside this DLL.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

extern "C" __declspec(dllexport) void NurvaTest_FailAllocations(int fail) { gFail.store(fail != 0); }

extern "C" __declspec(dllexport) long long NurvaTest_LiveHeapBytes() { return gLiveBytes.load(); }
