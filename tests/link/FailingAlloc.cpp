/*
 * Replaces the program's global operator new and delete so that one chosen allocation throws
 * std::bad_alloc. FailAllocation arms three shared atomics: the size to match, a countdown and a
 * failure count. Allocate counts down only on requests of exactly that size, throws on the armed
 * one, and then disarms itself by zeroing the size. Every other request goes to malloc, which is
 * why every delete frees with free.
 */
#include "tests/link/FailingAlloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> gSize{0};
std::atomic<int> gCountdown{0};
std::atomic<int> gFailed{0};

void* Allocate(std::size_t n) {
  // Short-circuiting means the countdown drops only for matching sizes. fetch_sub returns the old
  // value, so with nth 3 the third matching request sees 1 and fails. A zero size never matches,
  // so nth 0 or a cleared size disarms.
  if (n != 0 && gSize.load(std::memory_order_acquire) == n && gCountdown.fetch_sub(1) == 1) {
    gSize.store(0);
    gFailed.fetch_add(1);
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a zero-byte request asks for one byte and does not turn into a
  // spurious bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace nurva::test {

void FailAllocation(std::size_t size, int nth) {
  // The size is cleared before the countdown is reset, so no allocation can pair the old size with
  // the new count. The size is stored last with release, matching the acquire load in Allocate.
  gSize.store(0);
  gFailed.store(0);
  gCountdown.store(nth);
  if (nth > 0) gSize.store(size, std::memory_order_release);
}

int AllocationsFailed() { return gFailed.load(); }

}  // namespace nurva::test

// The whole test program allocates through these, and frees with free() to match.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
