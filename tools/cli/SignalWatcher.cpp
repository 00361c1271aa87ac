/*
 * Blocks SIGINT and SIGTERM in the constructing thread and takes them with sigtimedwait on a
 * watcher thread, which wakes every 100 ms to look at its stop flag. Stop joins the thread,
 * Pending takes one pending signal without waiting, and the destructor restores the previous mask.
 */
#include "tools/cli/SignalWatcher.h"

#ifndef _WIN32

#include <pthread.h>

namespace nurva::cli {

namespace {

// How often the watcher looks at its stop flag.
constexpr long kWatchNs = 100'000'000;

}  // namespace

SignalWatcher::SignalWatcher() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // If blocking fails, blocked_ stays false, so Start starts no thread and Pending always returns
  // 0.
  blocked_ = pthread_sigmask(SIG_BLOCK, &set_, &previous_) == 0;
}

SignalWatcher::~SignalWatcher() {
  Stop();
  if (blocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatcher::Start(std::function<void(int)> onSignal) {
  if (!blocked_) return;
  watcher_ = std::thread([this, onSignal = std::move(onSignal)] {
    const timespec wait{0, kWatchNs};
    while (!stop_.load()) {
      const int sig = sigtimedwait(&set_, nullptr, &wait);
      if (sig > 0) onSignal(sig);
    }
  });
}

void SignalWatcher::Stop() {
  stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
}

int SignalWatcher::Pending() {
  if (!blocked_) return 0;
  const timespec now{0, 0};
  const int sig = sigtimedwait(&set_, nullptr, &now);
  return sig > 0 ? sig : 0;
}

}  // namespace nurva::cli

#endif
