// Locks, condition variables and per-thread values for the library's own threads.
//
// Linux: the standard library's types. Windows: slim reader/writer locks, condition
// variables and a TLS slot of the system, which need no kernel object and no thread
// runtime, so that neither a lock that was contended nor a load and unload of the library
// leaves a handle or a TLS index behind. The Windows types have the standard members the
// library uses, so std::lock_guard and std::unique_lock work with both.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#ifndef _WIN32
#include <shared_mutex>
#endif

namespace nurva {

#ifdef _WIN32

// A lock that is not re-entered (SRWLOCK, exclusive).
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();
  void* native() { return &lock_; }

 private:
  void* lock_ = nullptr;  // SRWLOCK_INIT
};

// A lock its owner may take again; released when every lock() has its unlock().
class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  Mutex lock_;
  unsigned long owner_ = 0;  // thread id while held; read by other threads only to compare
  unsigned depth_ = 0;
};

// Shared and exclusive holds; a timed exclusive try for the unload path.
class SharedTimedMutex {
 public:
  SharedTimedMutex() = default;
  SharedTimedMutex(const SharedTimedMutex&) = delete;
  SharedTimedMutex& operator=(const SharedTimedMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();
  void lock_shared();
  void unlock_shared();
  bool try_lock_shared();
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
    return TryLockForMs(static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
  }

 private:
  bool TryLockForMs(uint32_t ms);
  void* lock_ = nullptr;  // SRWLOCK_INIT
};

// A condition variable over Mutex (CONDITION_VARIABLE).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one();
  void notify_all();
  void wait(std::unique_lock<Mutex>& lock) { WaitMs(lock, 0xFFFFFFFFu); }
  template <class Pred>
  void wait(std::unique_lock<Mutex>& lock, Pred pred) {
    while (!pred()) wait(lock);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d) {
    return WaitMs(lock, ClampMs(d)) ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::milliseconds>(d);
    while (!pred()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= left.zero()) return pred();
      WaitMs(lock, ClampMs(left));
    }
    return true;
  }

 private:
  template <class Rep, class Period>
  static uint32_t ClampMs(const std::chrono::duration<Rep, Period>& d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    if (ms <= 0) return 0;
    return ms >= 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);  // never "no limit"
  }
  // False when `ms` passed without a wake-up.
  bool WaitMs(std::unique_lock<Mutex>& lock, uint32_t ms);
  void* cv_ = nullptr;  // CONDITION_VARIABLE_INIT
};

// One value per thread, 0 on a thread that never set it, in a TLS slot taken when the
// object is made and given back when it goes.
class ThreadSlot {
 public:
  ThreadSlot();
  ~ThreadSlot();
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  // False when the system had no slot left; Get() is then 0 and Set() does nothing.
  bool Valid() const;
  uintptr_t Get() const;
  void Set(uintptr_t value);

 private:
  unsigned long index_;
};

#else

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;
using SharedTimedMutex = std::shared_timed_mutex;
using CondVar = std::condition_variable;

#endif

}  // namespace nurva
