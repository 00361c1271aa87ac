// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) while a command runs. The first
// signal is noted: the command ends at its next safe point (after the export call that
// runs), and the watcher says what it waits for. A second signal ends the process at once
// and says what may be left half done.
#pragma once

#include <functional>
#include <string>

#include "tools/cli/SignalWatcher.h"

namespace nurva::cli {

class Interrupts {
 public:
  // Blocks the signals in the calling thread before any other thread starts, so every
  // thread inherits the mask and the signals reach only the watcher.
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
#ifndef _WIN32
  SignalWatcher watcher_;
#endif
};

// The first signal's number; 0 while none came.
int Interrupted();
// The exit status for it: 128 + the signal's number (130 for SIGINT, 143 for SIGTERM).
int InterruptExit();
// "SIGINT", "SIGTERM".
std::string InterruptName();

// What the running command tells at a signal: `waits` (asked at the first signal) says
// what it waits for before it stops, `leaves` what a second signal leaves behind.
void OnInterrupt(std::function<std::string()> waits, std::string leaves);
// Back to the plain notes.
void ClearInterruptNote();

// Handles a signal as the watcher does; for the platforms' handlers and for tests.
void NoteSignal(int sig);

}  // namespace nurva::cli
