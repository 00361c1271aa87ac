/*
 * Runs a programmer job. RunJob makes the start call and, for a job that follows, polls
 * CallGetProgStatus until the code leaves the running set, a signal is noted or the timeout
 * passes, handing the start's answer and each status change to onStatus. The exit status is chosen
 * from the final code, the signal or the timeout. StatusJson and LogLine turn results into JSON.
 * AppendLine opens, writes and closes the log for each line under a process-wide mutex, and
 * CanAppend tries the same open before a job starts.
 */
#include "tools/cli/JobRunner.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "api/NURVA_DLL.h"
#include "tools/cli/Codes.h"
#include "tools/cli/Interrupts.h"

namespace nurva::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock adjustments during a job do not change its reported time.
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds within the current second: an epoch time ending in 1234 ms gives 234, printed
  // as .234.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  // The reentrant forms fill the caller's tm, so concurrent jobs do not share gmtime's static
  // buffer.
  gmtime_r(&t, &tm);
#endif
  char b[96];
  std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return b;
}

}  // namespace

// resOk counts as running because the poll answers resOk until the first status comes. progDone
// and every code not listed end the polling loop.
bool JobRunning(int32_t res) {
  switch (res) {
    case NURVA_RES_resOk:
    case NURVA_RES_eraChip:
    case NURVA_RES_prgFlash:
    case NURVA_RES_prgEEp:
    case NURVA_RES_prgUsrRow:
    case NURVA_RES_verifyFlash:
    case NURVA_RES_verifyEEp:
    case NURVA_RES_verifyUsrRow:
      return true;
    default:
      return false;
  }
}

JobOutcome RunJob(int channel, const JobKind& kind, const std::function<void(const Result&)>& onStatus,
                  int timeoutMs) {
  JobOutcome o;
  const auto t0 = Clock::now();
  o.start = kind.start(channel);
  // A job that does not follow reports its start answer as final.
  o.final = o.start;
  if (onStatus) onStatus(o.start);
  // A refused start returns at once with ok false. The exit status is taken from the start's code.
  if (o.start.res != NURVA_RES_resOk) {
    o.ms = MsSince(t0);
    o.exit = ExitForFailure(o.start);
    return o;
  }
  // A job that does not follow is done once its start succeeds; exit keeps its default.
  if (!kind.follows) {
    o.ok = true;
    o.ms = MsSince(t0);
    return o;
  }
  // Each poll waits at most 50 ms for a status, so the loop needs no pause of its own.
  const auto until = t0 + std::chrono::milliseconds(timeoutMs);
  Result last = o.start;
  for (;;) {
    Result r = CallGetProgStatus(channel);
    // Until the first status comes the poll answers resOk with an older text: no change.
    if (r.res != last.res || (r.text != last.text && r.res != NURVA_RES_resOk)) {
      last = r;
      if (onStatus) onStatus(r);
    }
    // Checked before the signal and the deadline, so a job that ends in the same poll counts as
    // ended, not as interrupted or timed out.
    if (!JobRunning(r.res)) break;
    if (Interrupted()) {
      o.interrupted = true;
      break;
    }
    if (Clock::now() >= until) {
      o.timedOut = true;
      break;
    }
  }
  o.final = last;
  o.ms = MsSince(t0);
  // Only progDone is success: a job that stopped on an error code, or timed out while at
  // verifyFlash, is not ok.
  o.ok = !o.timedOut && !o.interrupted && last.res == NURVA_RES_progDone;
  // At most one of interrupted and timedOut is set, since the loop leaves at the first of them.
  // Otherwise the exit status comes from the failing code.
  o.exit = o.ok ? kExitOk : o.interrupted ? InterruptExit() : o.timedOut ? kExitNoAnswer : ExitForFailure(last);
  return o;
}

Json StatusJson(const Result& r, double ms) {
  Json j{{"call", r.call}, {"text", r.text}};
  // A negative res, such as the -1 a Result holds until an export answers, becomes null instead of
  // a number.
  j["res"] = r.res < 0 ? Json(nullptr) : Json(r.res);
  j["code"] = r.res < 0 ? Json(nullptr) : Json(CodeName(r.res));
  // Rounded to the nearest millisecond: 12.5 ms is logged as 13.
  j["ms"] = static_cast<int64_t>(ms + 0.5);
  return j;
}

std::string LogLine(const LogRecord& rec) {
  const Result& f = rec.outcome.final;
  Json j;
  j["time"] = UtcNow();
  // Empty serial and project are logged as null, not as an empty string.
  j["serial"] = rec.serial.empty() ? Json(nullptr) : Json(rec.serial);
  j["project"] = rec.project.empty() ? Json(nullptr) : Json(rec.project);
  j["command"] = rec.command;
  j["res"] = f.res < 0 ? Json(nullptr) : Json(f.res);
  j["code"] = f.res < 0 ? Json(nullptr) : Json(CodeName(f.res));
  if (rec.outcome.interrupted) {
    // The job goes on in the programmer; its end is not known here.
    j["text"] = "interrupted";
    j["lastStatus"] = f.text;
  } else {
    j["text"] = rec.outcome.timedOut ? "no final status (timed out): " + f.text : f.text;
  }
  j["ok"] = rec.outcome.ok;
  j["ms"] = static_cast<int64_t>(rec.outcome.ms + 0.5);
  // Control characters are escaped and non-ASCII bytes replaced: one line, always valid.
  return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

// Opens `path` for appending, made when missing; says why not in `err`.
#ifdef _WIN32
HANDLE OpenForAppend(const std::string& path, std::string* err) {
  // OPEN_ALWAYS creates a missing file. FILE_APPEND_DATA places each write at the end. The share
  // modes let other processes keep the log open at the same time.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && err) *err = "cannot open " + path;
  return h;
}
#else
int OpenForAppend(const std::string& path, std::string* err) {
  // A new file gets mode 0644 before the umask. O_APPEND moves each write to the current end of
  // the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && err) *err = "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}
#endif

}  // namespace

// Opens and closes only, but the open creates a missing file, so an empty log can exist after a
// job that wrote nothing.
bool CanAppend(const std::string& path, std::string* err) {
#ifdef _WIN32
  HANDLE h = OpenForAppend(path, err);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
#else
  const int fd = OpenForAppend(path, err);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#endif
}

bool AppendLine(const std::string& path, const std::string& line, std::string* err) {
  // One lock for the threads of this process; the append mode keeps other processes'
  // lines whole as well.
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  // The newline is joined before the write, so one write call carries the whole line.
  const std::string data = line + "\n";
#ifdef _WIN32
  HANDLE h = OpenForAppend(path, err);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  CloseHandle(h);
  // A partial write counts as a failure, like a failed WriteFile.
  if (!ok || written != data.size()) {
    if (err) *err = "cannot write " + path;
    return false;
  }
  return true;
#else
  const int fd = OpenForAppend(path, err);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, data.data(), data.size());
  // errno is saved before close, which may overwrite it.
  const int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) {
    // A negative n reports the saved errno text. A count between 0 and the size reports a short
    // write.
    if (err) *err = "cannot write " + path + (n < 0 ? std::string(": ") + std::strerror(e) : ": short write");
    return false;
  }
  return true;
#endif
}

}  // namespace nurva::cli
