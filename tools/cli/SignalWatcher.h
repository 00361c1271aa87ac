// SIGINT and SIGTERM taken by one thread of their own. Made before any other thread starts,
// so every thread inherits the blocked mask and the signals reach only the watcher.
#pragma once

#ifndef _WIN32

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nurva::cli {

class SignalWatcher {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread.
  SignalWatcher();
  // Stops the watcher and restores the mask; a signal still pending then takes effect,
  // so the owner takes those with Pending() first.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Whether the signals are blocked; without that, there is nothing to watch.
  bool Blocked() const { return blocked_; }
  // Starts the watcher thread: `onSignal` gets each signal that comes.
  void Start(std::function<void(int)> onSignal);
  // Stops the watcher thread and waits for it.
  void Stop();
  // A signal that came with no watcher taking it; 0 when none.
  int Pending();

 private:
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  sigset_t set_{};
  sigset_t previous_{};
  bool blocked_ = false;
};

}  // namespace nurva::cli

#endif
