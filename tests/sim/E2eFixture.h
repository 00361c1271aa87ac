// Calling the library's exports from end-to-end tests: a call's result code and text, and
// a job followed with GetProgStatus to its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/NURVA_DLL.h"

namespace nurva::test {

struct Answer {
  int32_t res;
  std::string text;
};

// Room for the longest answer text: the file list and the project report run past
// NURVA_TEXT_BUFFER_SIZE.
inline constexpr size_t kAnswerRoom = 4096;

// Calls `fn(channel, args..., &res, text)`. The result code starts as 99 and the buffer as
// '#' up to a final NUL, so a call that sets neither, or copies its text without the NUL,
// shows in the answer.
template <class Fn, class... A>
Answer Call(Fn fn, int32_t channel = 0, A... args) {
  Answer a{99, {}};
  std::string text(kAnswerRoom, '#');
  text.back() = '\0';
  fn(channel, args..., &a.res, text.data());
  a.text = text.c_str();
  return a;
}

// Whether a GetProgStatus result code says the job still runs.
inline bool Running(int32_t res) { return res == 1 || res == 15 || (res >= 21 && res <= 26); }

// Polls GetProgStatus until the job ends; the codes as they changed.
inline std::vector<int32_t> Follow(Answer& last, int timeoutMs = 10000) {
  std::vector<int32_t> seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    last = Call(GetProgStatus);
    if (seen.empty() || seen.back() != last.res) seen.push_back(last.res);
  } while (Running(last.res) && std::chrono::steady_clock::now() < until);
  return seen;
}

}  // namespace nurva::test
