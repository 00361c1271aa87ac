/*
 * Windows bodies for the lock, condition-variable and thread-slot types, each a thin call into the
 * system's slim reader/writer lock, condition variable or TLS API. The pointer-sized fields are
 * the system objects themselves, used in place through casts, and their zero start value is the
 * system's static initialiser, so nothing is created or destroyed. RecursiveMutex adds an owner id
 * and depth over a plain Mutex; CondVar sleeps on the SRWLOCK that Mutex::native hands out.
 */
#include "common/OsSync.h"

#include <windows.h>

namespace nurva {

// The casts below rely on these sizes; a mismatch fails the build.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK fits the pointer the lock types keep");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a CONDITION_VARIABLE fits the pointer CondVar keeps");
static_assert(sizeof(unsigned long) == sizeof(DWORD), "thread ids and TLS indexes fit an unsigned long");

namespace {
PSRWLOCK Srw(void*& p) { return reinterpret_cast<PSRWLOCK>(&p); }
// How often the timed exclusive try looks again.
constexpr DWORD kTryLockPollMs = 1;
}  // namespace

void Mutex::lock() { ::AcquireSRWLockExclusive(Srw(lock_)); }
void Mutex::unlock() { ::ReleaseSRWLockExclusive(Srw(lock_)); }
bool Mutex::try_lock() { return ::TryAcquireSRWLockExclusive(Srw(lock_)) != 0; }

void RecursiveMutex::lock() {
  const DWORD self = ::GetCurrentThreadId();
  // Only the holding thread ever stored its own id here, so a match means this thread holds the
  // lock and only the depth grows.
  if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == self) {
    ++depth_;
    return;
  }
  lock_.lock();
  __atomic_store_n(&owner_, self, __ATOMIC_RELAXED);
  depth_ = 1;
}

bool RecursiveMutex::try_lock() {
  const DWORD self = ::GetCurrentThreadId();
  if (__atomic_load_n(&owner_, __ATOMIC_RELAXED) == self) {
    ++depth_;
    return true;
  }
  if (!lock_.try_lock()) return false;
  __atomic_store_n(&owner_, self, __ATOMIC_RELAXED);
  depth_ = 1;
  return true;
}

void RecursiveMutex::unlock() {
  if (--depth_ > 0) return;
  // Cleared before release: done after it, this store could wipe the id of a thread that took the
  // lock in between.
  __atomic_store_n(&owner_, 0UL, __ATOMIC_RELAXED);
  lock_.unlock();
}

void SharedTimedMutex::lock() { ::AcquireSRWLockExclusive(Srw(lock_)); }
void SharedTimedMutex::unlock() { ::ReleaseSRWLockExclusive(Srw(lock_)); }
bool SharedTimedMutex::try_lock() { return ::TryAcquireSRWLockExclusive(Srw(lock_)) != 0; }
void SharedTimedMutex::lock_shared() { ::AcquireSRWLockShared(Srw(lock_)); }
void SharedTimedMutex::unlock_shared() { ::ReleaseSRWLockShared(Srw(lock_)); }
bool SharedTimedMutex::try_lock_shared() { return ::TryAcquireSRWLockShared(Srw(lock_)) != 0; }

// Polls try_lock every kTryLockPollMs until the deadline; with ms 0 it makes a single try.
bool SharedTimedMutex::TryLockForMs(uint32_t ms) {
  const ULONGLONG deadline = ::GetTickCount64() + ms;
  for (;;) {
    if (try_lock()) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(kTryLockPollMs);
  }
}

void CondVar::notify_one() { ::WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&cv_)); }
void CondVar::notify_all() { ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&cv_)); }

bool CondVar::WaitMs(std::unique_lock<Mutex>& lock, uint32_t ms) {
  auto* srw = static_cast<PSRWLOCK>(lock.mutex()->native());
  // Flag 0 waits in exclusive mode, matching Mutex::lock; zero means the time ran out.
  return ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&cv_), srw, ms, 0) != 0;
}

ThreadSlot::ThreadSlot() : index_(::TlsAlloc()) {}

ThreadSlot::~ThreadSlot() {
  if (Valid()) ::TlsFree(index_);
}

bool ThreadSlot::Valid() const { return index_ != TLS_OUT_OF_INDEXES; }

// A slot this thread never set reads as 0.
uintptr_t ThreadSlot::Get() const { return Valid() ? reinterpret_cast<uintptr_t>(::TlsGetValue(index_)) : 0; }

void ThreadSlot::Set(uintptr_t value) {
  if (Valid()) ::TlsSetValue(index_, reinterpret_cast<void*>(value));
}

}  // namespace nurva
