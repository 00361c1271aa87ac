// Subcommands of the project files on the card and the download: files, open, close,
// delete, state, download.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "api/NURVA_DLL.h"
#include "tools/cli/Codes.h"
#include "tools/cli/Commands.h"
#include "tools/cli/Interrupts.h"

namespace nurva::cli {

namespace {

using json = Json;
using Clock = std::chrono::steady_clock;

// Card names: at most 8 characters before the extension, 64 in all.
constexpr size_t kCardBase = 8;
constexpr size_t kCardNameLimit = 64;
// What a download moves, for the estimate of the time a signal waits for (measured on the
// virtual programmer; see the README).
constexpr double kDownloadBytesPerSecond = 38500;

// Card names are 8-bit strings in any code page; JSON wants UTF-8. A byte that starts no
// valid sequence becomes U+FFFD.
std::string Utf8(const std::string& s) {
  // The sequence length comes from the lead byte. Bytes 0x80–0xBF and 0xF8 and above start nothing
  // (n = 0). A lone Latin-1 0xE9 claims 3 bytes, fails the continuation test and becomes U+FFFD.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // This rejects a sequence cut off at the end of the string, and the lead bytes 0xC0 and 0xC1
    // of two-byte sequences.
    bool valid = n > 0 && i + n <= s.size() && !(n == 2 && b < 0xC2);
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    out += valid ? s.substr(i, n) : "\xEF\xBF\xBD";
    // An invalid byte advances by one only, so the next byte is judged on its own.
    i += valid ? n : 1;
  }
  return out;
}

// Works on a copy: only text is converted, and res and the other fields pass unchanged.
Result ForJson(Result r) {
  r.text = Utf8(r.text);
  return r;
}

// One export on the selected programmer, recorded as a step.
template <class Call>
int OneStep(const Common& c, const std::string& label, int32_t wanted, Call call) {
  Output out(c.json);
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  if (!p) return exit;
  out.Doc()["steps"] = json::array();
  // call gets the selected channel. Its text is converted before recording, and Finish gets
  // Record's exit.
  return out.Finish(Record(out, label, ForJson(call(p->channel)), wanted));
}

int Files(const Common& c) {
  Output out(c.json);
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  if (!p) return exit;
  out.Doc()["steps"] = json::array();
  Result r = CallGetFileNames(p->channel);
  // The listing is parsed only on success; otherwise there are no names.
  const std::vector<std::string> names = r.res == NURVA_RES_resOk ? ListingNames(r.text) : std::vector<std::string>{};
  Result shown = r;
  // The recorded step shows a count such as "3 file(s)" instead of the raw listing.
  if (r.res == NURVA_RES_resOk) shown.text = std::to_string(names.size()) + " file(s)";
  exit = Record(out, "list files", ForJson(shown), NURVA_RES_resOk);
  if (exit != kExitOk) return out.Finish(exit);
  out.Doc()["files"] = json::array();
  for (const auto& n : names) {
    out.Line("  " + n);
    // The terminal gets the raw name; JSON gets it converted to UTF-8.
    out.Doc()["files"].push_back(Utf8(n));
  }
  return out.Finish(kExitOk);
}

int State(const Common& c) {
  Output out(c.json);
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  if (!p) return exit;
  out.Doc()["steps"] = json::array();
  const Result r = CallGetFileState(p->channel);
  // "file closed" is an answer too: no project is open.
  const bool closed = r.res == NURVA_RES_invFName;
  // Expecting invFName when that is the answer makes "no project open" pass as a step; open is
  // then null in JSON.
  exit = Record(out, "file state", ForJson(r), closed ? NURVA_RES_invFName : NURVA_RES_resOk);
  if (exit == kExitOk) out.Doc()["open"] = closed ? json(nullptr) : json(Utf8(r.text));
  return out.Finish(exit);
}

// Elapsed time on the terminal while the download runs; the export blocks the calling
// thread until it has an answer.
class Ticker {
 public:
  // The thread starts in the constructor body, after all members, done_ included, are initialised,
  // since it uses this.
  Ticker(Output& out, std::string what) : out_(out), what_(std::move(what)), t0_(Clock::now()) {
    thread_ = std::thread([this] {
      while (!done_.load()) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f s", Seconds());
        out_.Progress(what_ + ", " + secs);
        // Progress is shown about every 200 ms (10 × 20 ms), but done_ is checked every 20 ms, so
        // Stop waits for at most about one sleep plus one Progress call.
        for (int i = 0; i < 10 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Ticker() { Stop(); }
  // Can be called more than once: after the first join the thread is no longer joinable, so the
  // destructor after an explicit Stop does nothing.
  void Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The clock keeps running after Stop, so callers read it right after stopping.
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

 private:
  Output& out_;
  std::string what_;
  Clock::time_point t0_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The name the card gives a downloaded file: the PC file name without its directories,
// extension and spaces, at most 8 characters, then the extension in capitals.
std::string CardName(const std::string& path) {
  // Example: "C:\work\my proj.v2.pack" loses its directories, the extension becomes ".PACK",
  // spaces go ("myproj.v2"), 8 characters stay ("myproj.v"), the trailing ".v" is cut, and the
  // result is "myproj.PACK".
  std::string name = path;
  // Backslash, colon and slash are all separators, so Windows paths and drive letters are stripped
  // on any platform.
  if (const size_t sep = name.find_last_of("\\:/"); sep != std::string::npos) name.erase(0, sep + 1);
  std::string ext;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    ext = name.substr(dot);
    name.erase(dot);
  }
  for (char& ch : ext)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  std::string base;
  for (char ch : name)
    if (ch != ' ') base += ch;
  if (base.size() > kCardBase) base.resize(kCardBase);
  // A dot left inside the first 8 characters is cut together with what follows it.
  if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  base += ext;
  // The 64-character cap is applied after the extension is added, so a long extension can be cut.
  if (base.size() > kCardNameLimit) base.resize(kCardNameLimit);
  return base;
}

// The answers after which the card holds a file this download made.
bool LeftAFile(const Result& r) { return r.res == NURVA_RES_resOk || r.res == NURVA_RES_FileDwnErr; }

int Download(const Common& c, const std::string& file) {
  Output out(c.json);
  int exit = kExitOk;
  std::error_code ec;
  // Both checks use error_code overloads; a missing path or a directory fails here, before any
  // programmer is selected.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec))
    return out.Fail(kExitUsage, "cannot read " + file + ": no such file (give the path of a project file on this computer)");
  auto p = Select(out, c, exit);
  if (!p) return exit;
  out.Doc()["steps"] = json::array();
  out.Doc()["file"] = Utf8(file);
  const std::string card = CardName(file);
  out.Doc()["cardName"] = Utf8(card);
  const uint64_t bytes = size;
  // Blocks are 128 bytes, rounded up, and an empty file counts as one: 300 bytes give 3 blocks.
  const uint64_t blocks = bytes == 0 ? 1 : (bytes + 127) / 128;

  Ticker ticker(out, "downloading " + std::to_string(bytes) + " bytes in " + std::to_string(blocks) + " blocks");
  // Example: 77000 bytes at 38500 bytes/s give an expected 2 s.
  const double expected = static_cast<double>(bytes) / kDownloadBytesPerSecond;
  // The lambda holds ticker by reference; both paths after the call run ClearInterruptNote while
  // ticker still lives.
  OnInterrupt(
      [&ticker, expected] {
        const double left = expected - ticker.Seconds();
        char b[96];
        // Example: expected 10 s with 7.4 s gone gives "about 3 s"; past the estimate it shows at
        // least 1 s.
        std::snprintf(b, sizeof b, "the download's current call, about %.0f s", left > 1 ? left : 1.0);
        return std::string(b);
      },
      "the card may keep a part of " + card + " (remove it with: nurva delete " + card + ")");
  const Result r = CallDownloadFile(p->channel, file);
  // The ticker is stopped before any result is printed, so its progress does not mix with the
  // result lines.
  ticker.Stop();
  const double secs = ticker.Seconds();

  // The interrupt is seen only once the blocking call has returned.
  if (Interrupted()) {
    // The download was not wanted any more: what it left on the card goes.
    std::string what = "interrupted by " + InterruptName();
    if (LeftAFile(r)) {
      // The file is deleted under the name CardName derived, the name the card is taken to use.
      const Result del = CallDeleteAfile(p->channel, card);
      out.Doc()["steps"].push_back(out.StepJson("delete file", ForJson(del), del.res == NURVA_RES_resOk));
      what += del.res == NURVA_RES_resOk ? "; removed " + card + " from the card"
                                         : "; could not remove " + card + " from the card (" + del.text +
                                               "): remove it with nurva delete " + card;
    } else {
      what += "; the download had failed (" + r.text + "), nothing to remove";
    }
    ClearInterruptNote();
    out.Doc()["seconds"] = secs;
    return out.Fail(InterruptExit(), what);
  }
  ClearInterruptNote();

  exit = Record(out, "download", ForJson(r), NURVA_RES_resOk);
  out.Doc()["seconds"] = secs;
  if (exit != kExitOk) {
    if (r.res == NURVA_RES_FileExist)
      out.Problem("  the card holds " + card + " already: delete it first (nurva delete " + card + ")");
    // The refusals before the first block come from a programmer that answered.
    const bool refused = r.res == NURVA_RES_noProg || r.res == NURVA_RES_FileExist || r.res == NURVA_RES_invFName;
    // A programmer that fails the check turns the exit into kExitNoAnswer instead of the
    // download's own failure.
    if (!refused && Unusable(CallCheckProgrammer(p->channel))) {  // the programmer is gone
      out.Doc()["error"] = "programmer gone during the download: check the cable, then run nurva list";
      out.Problem("  programmer gone during the download: check the cable, then run nurva list");
      if (LeftAFile(r)) out.Problem("  the card may keep a part of " + card + " (nurva delete " + card + ")");
      return out.Finish(kExitNoAnswer);
    }
    if (r.res == NURVA_RES_FileDwnErr)
      out.Problem("  the card keeps a part of " + card + ": remove it with nurva delete " + card);
    return out.Finish(exit);
  }
  // Guards against dividing by a zero duration.
  const double rate = secs > 0 ? static_cast<double>(bytes) / secs : 0.0;
  out.Doc()["bytes"] = bytes;
  out.Doc()["blocks"] = blocks;
  out.Doc()["bytesPerSecond"] = rate;
  char line[160];
  std::snprintf(line, sizeof line, "  %llu bytes in %llu blocks, %.2f s, %.0f bytes/s",
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(blocks), secs, rate);
  out.Line(line);
  const std::string pcName = std::filesystem::path(file).filename().string();
  // The PC name keeps its extension as typed, so "a.pack" against "a.PACK" already counts as
  // renamed.
  const bool renamed = pcName != card;
  out.Doc()["renamed"] = renamed;
  out.Line(renamed ? "  stored on the card as " + card + " (the card keeps 8 characters without spaces before the extension)"
                   : "  stored on the card as " + card);
  return out.Finish(kExitOk);
}

}  // namespace

void AddFileCommands(CLI::App& app, const Common& c, Subcommands& out) {
  struct Options {
    std::string openName, deleteName, file;
  };
  // One shared Options backs every file subcommand; the inner [&] lambdas run synchronously inside
  // OneStep, while the outer copy of o is alive.
  auto o = std::make_shared<Options>();
  auto* files = app.add_subcommand("files", "list the project files on the programmer's card");
  out.push_back({files, [&c] { return Files(c); }});
  auto* open = app.add_subcommand("open", "open a project file on the card for the jobs");
  open->add_option("name", o->openName, "the file's name on the card")->required();
  out.push_back({open, [&c, o] {
                   return OneStep(c, "open project", NURVA_RES_resOk,
                                  [&](int ch) { return CallOpenAfile(ch, o->openName); });
                 }});
  auto* close = app.add_subcommand("close", "close the open project");
  // CallCloseAfile is passed as is, since it takes only the channel.
  out.push_back({close, [&c] { return OneStep(c, "close project", NURVA_RES_resOk, CallCloseAfile); }});
  auto* del = app.add_subcommand("delete", "delete a file from the card");
  del->add_option("name", o->deleteName, "the file's name on the card")->required();
  out.push_back({del, [&c, o] {
                   return OneStep(c, "delete file", NURVA_RES_resOk,
                                  [&](int ch) { return CallDeleteAfile(ch, o->deleteName); });
                 }});
  auto* state = app.add_subcommand("state", "tell which project is open");
  out.push_back({state, [&c] { return State(c); }});
  auto* download = app.add_subcommand("download", "copy a project file (.pack, .pac, .en*, .pk*) onto the card");
  download->add_option("file", o->file, "the project file on this computer")->required();
  out.push_back({download, [&c, o] { return Download(c, o->file); }});
}

}  // namespace nurva::cli
