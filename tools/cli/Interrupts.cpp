/*
 * Records the first SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on Windows) in one atomic and prints
 * what the running command waits for. A second signal prints what it leaves behind and ends the
 * process at once, with 128 plus the first signal's number. On POSIX the signals reach NoteSignal
 * from the SignalWatcher thread that the Interrupts constructor starts. On Windows they come
 * through a console handler that is registered for the object's lifetime. OnInterrupt sets the
 * command's notes, and NoteSignal reads them under the same mutex.
 */
#include "tools/cli/Interrupts.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace nurva::cli {

namespace {

// 0 until a signal comes. The compare_exchange in NoteSignal lets only the first signal store its
// number, so a later signal never changes the exit status.
std::atomic<int> g_first{0};
std::mutex g_noteLock;
std::function<std::string()> g_waits;
std::string g_leaves;

constexpr const char* kPlainWaits = "the current call";
constexpr int kSigInt = 2;
constexpr int kSigTerm = 15;

std::string Name(int sig) {
  return sig == kSigInt ? "SIGINT" : sig == kSigTerm ? "SIGTERM" : "signal " + std::to_string(sig);
}

void WriteErr(const std::string& s) {
  // Unbuffered and from one call, so it does not interleave with a command's lines.
  std::cerr << s << std::flush;
}

}  // namespace

int Interrupted() { return g_first.load(); }
int InterruptExit() { return 128 + g_first.load(); }
std::string InterruptName() { return Name(g_first.load()); }

void OnInterrupt(std::function<std::string()> waits, std::string leaves) {
  std::lock_guard<std::mutex> g(g_noteLock);
  // Replaced under the lock, because NoteSignal may read these on the watcher thread while the
  // command sets them.
  g_waits = std::move(waits);
  g_leaves = std::move(leaves);
}

void ClearInterruptNote() { OnInterrupt({}, {}); }

void NoteSignal(int sig) {
  int none = 0;
  if (g_first.compare_exchange_strong(none, sig)) {
    std::string waits;
    {
      std::lock_guard<std::mutex> g(g_noteLock);
      waits = g_waits ? g_waits() : kPlainWaits;
    }
    WriteErr("\nnurva: " + Name(sig) + ": stopping after " + waits + "; Ctrl-C again to leave at once\n");
    return;
  }
  std::string leaves;
  {
    std::lock_guard<std::mutex> g(g_noteLock);
    leaves = g_leaves;
  }
  WriteErr("\nnurva: " + Name(sig) + " again: leaving at once" + (leaves.empty() ? "" : "; " + leaves) + "\n");
  // std::_Exit runs no destructors and no atexit handlers. A SIGTERM after a SIGINT therefore
  // still exits with 130.
  std::_Exit(128 + g_first.load());
}

#ifdef _WIN32

namespace {

BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      NoteSignal(kSigInt);
      return TRUE;
    case CTRL_BREAK_EVENT:
      NoteSignal(kSigTerm);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Interrupts::Interrupts() { SetConsoleCtrlHandler(ConsoleHandler, TRUE); }
Interrupts::~Interrupts() { SetConsoleCtrlHandler(ConsoleHandler, FALSE); }

#else

Interrupts::Interrupts() { watcher_.Start(NoteSignal); }

Interrupts::~Interrupts() {
  watcher_.Stop();
  // A signal that came after the watcher stopped: noted, not left to end the process on
  // unblocking, since the command has finished.
  while (watcher_.Pending() > 0) {
  }
}

#endif

}  // namespace nurva::cli
