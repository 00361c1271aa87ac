// Subcommands of the programmer check and target control: list, check, voltage, fuse.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/NURVA_DLL.h"
#include "tools/cli/Codes.h"
#include "tools/cli/Commands.h"
#include "tools/cli/InUse.h"

namespace nurva::cli {

namespace {

using json = Json;

// Linux with no virtual bus: the library lists only the USB devices whose ids are named.
// The hint when none are, or "" (the ids' format is the library's, see the README).
std::string UsbIdsHint() {
#ifdef _WIN32
  return {};
#else
  // A non-empty NURVA_VUSB_DIR means a virtual bus is in use, so USB ids do not matter and no hint
  // is given.
  const char* bus = std::getenv("NURVA_VUSB_DIR");
  if (bus && *bus) return {};
  const char* ids = std::getenv("NURVA_USB_IDS");
  // An unset variable falls through to the file; a set but empty one gets its own hint instead of
  // the long one.
  if (ids) return *ids ? std::string() : "NURVA_USB_IDS is empty";
  // The file only has to open for reading; its content is not looked at here.
  if (std::FILE* f = std::fopen("/etc/nurva/usb-ids", "r")) {
    std::fclose(f);
    return {};
  }
  return "no USB ids of programmers are named: set NURVA_USB_IDS=vvvv:pppp[,vvvv:pppp...] or list them in "
         "/etc/nurva/usb-ids (one a line), and give the plugdev group access with the udev rules (see the README, "
         "\"Real programmers on Linux\"); --bus DIR uses a virtual bus instead";
#endif
}

// With no programmer found: the bus's sockets that nobody answers, left by a virtual
// programmer that ended without removing them. Empty when there are none.
std::string StaleSockets() {
#ifdef _WIN32
  return {};
#else
  const char* env = std::getenv("NURVA_VUSB_DIR");
  // Without a virtual bus directory there are no sockets to count.
  if (!env || !*env) return {};
  const std::filesystem::path dir = env;
  // The error_code overloads keep a missing or unreadable directory from throwing: the loop then
  // sees no entries, n stays 0 and the result is empty.
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_socket(ec)) ++n;
  if (n == 0) return {};
  return "the bus " + dir.string() + " holds " + std::to_string(n) +
         " socket(s) that no programmer answers, left by a nurva-sim that ended: remove them, or start nurva-sim";
#endif
}

// The document's keys are set before the first return, so every path leaves strangers,
// programmers, endedAt, notes and inUseElsewhere in it.
int List(const Common& c) {
  Output out(c.json);
  Discovery d = Find(out);
  out.Doc()["strangers"] = d.strangers;
  out.Doc()["programmers"] = json::array();
  out.Doc()["endedAt"] = nullptr;
  out.Doc()["notes"] = json::array();
  // Each note goes both to the text output and to the notes array, so both forms carry the same
  // notes.
  auto note = [&](const std::string& s) {
    out.Line(s);
    out.Doc()["notes"].push_back(s);
  };
  // Discovery skips a programmer another process holds; say how many where that can be told.
  const std::optional<int> inUse = ProgrammersInUseElsewhere();
  // Null when the count cannot be told, as opposed to 0 when it is known that none are held.
  out.Doc()["inUseElsewhere"] = inUse ? json(*inUse) : json(nullptr);
  if (inUse && *inUse > 0)
    note("skipped: " + std::to_string(*inUse) + (*inUse == 1 ? " programmer" : " programmers") +
         " in use by another process; run this again when that process has ended");
  // AbortAll only says that at least one device was dropped, not which or how many.
  const std::string dropped =
      "dropped: at least one device that answered with another model name (which and how many is not known)";
  // With nothing found, the notes come first, then one error; being in use elsewhere takes the
  // place of the generic error and of the USB ids hint.
  if (d.programmers.empty()) {
    if (d.strangers) note(dropped);
    if (const std::string stale = StaleSockets(); !stale.empty()) note(stale);
    if (inUse && *inUse > 0) return out.Fail(kExitNoProgrammer, "no programmer free: all are in use by another process; run this again when it has ended");
    // With strangers and a hint, for example, this becomes "no programmer found; dropped: ...; no
    // USB ids of programmers are named: ...".
    std::string error = d.strangers ? "no programmer found; " + dropped : "no programmer found";
    if (const std::string hint = UsbIdsHint(); !hint.empty()) error += "; " + hint;
    return out.Fail(kExitNoProgrammer, error);
  }
  // The column widths match the %-8d and %-9s of the rows below.
  out.Line("channel  serial    check");
  std::vector<int> unusable;
  std::optional<int> endedAt;
  for (const auto& p : d.programmers) {
    out.Progress("checking channel " + std::to_string(p.channel));
    Result r = CallCheckProgrammer(p.channel);
    json j = ProgrammerJson(p);
    // The step passes only on MMCok, while "usable" is judged separately by Unusable, so the two
    // can differ.
    j["check"] = out.StepJson("programmer check", r, r.res == NURVA_RES_MMCok);
    j["usable"] = !Unusable(r);
    out.Doc()["programmers"].push_back(j);
    // snprintf cuts a row at 255 characters if the library text is long.
    char line[256];
    std::snprintf(line, sizeof line, "%-8d %-9s %s [%d %s]", p.channel, p.serial.empty() ? "-" : p.serial.c_str(),
                  r.text.c_str(), r.res, CodeName(r.res).c_str());
    out.Line(line);
    if (Unusable(r)) unusable.push_back(p.channel);
    // Discovery keeps the device that never answered its identification as the last link,
    // without an open device: there it ended.
    if (r.res == NURVA_RES_MMCnoProg && p.channel == d.programmers.back().channel) endedAt = p.channel;
  }
  if (endedAt) {
    // Without drops the device number is the channel; each dropped device before it
    // moves it one further.
    const std::string device = d.strangers ? std::to_string(*endedAt + 1) + " or later" : std::to_string(*endedAt);
    note("discovery ended at device " + device + ": no answer; later devices were not probed");
    out.Doc()["endedAt"] = {{"channel", *endedAt}, {"device", d.strangers ? json(nullptr) : json(*endedAt)}};
  }
  if (d.strangers) note(dropped);
  if (!unusable.empty()) {
    std::string which;
    // Example: unusable channels 2 and 5 give "channels 2, 5 without a usable programmer"; the
    // whole table is still printed before this failure.
    for (int ch : unusable) which += (which.empty() ? "" : ", ") + std::to_string(ch);
    return out.Fail(kExitNoAnswer,
                    std::string(unusable.size() == 1 ? "channel " : "channels ") + which + " without a usable programmer");
  }
  return out.Finish(kExitOk);
}

// Each step runs only when the one before returned kExitOk, and each has its own expected code:
// MMCok, then progFound, then resOk. The target check runs only with --target.
int Check(const Common& c, bool target) {
  Output out(c.json);
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  // On failure Select has already put the exit code into exit.
  if (!p) return exit;
  out.Doc()["steps"] = json::array();
  exit = Record(out, "programmer check", CallCheckProgrammer(p->channel), NURVA_RES_MMCok);
  if (exit == kExitOk) exit = Record(out, "init channel", CallInitChannel(p->channel), NURVA_RES_progFound);
  if (exit == kExitOk && target) exit = Record(out, "target check", CallCheckDevice(p->channel), NURVA_RES_resOk);
  return out.Finish(exit);
}

int Voltage(const Common& c, std::optional<double> min, std::optional<double> max, bool allowOff) {
  Output out(c.json);
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  if (!p) return exit;
  int32_t volt = 0;
  Result r = CallGetTargVolt(p->channel, volt);
  out.Doc()["steps"] = json::array();
  // The library gives hundredths of a volt: 330 becomes 3.30 V.
  const double volts = volt / 100.0;
  // A voltage outside the bounds fails the step as a refusal would.
  char why[128] = "";
  // Bounds are tested only after a successful read; a failed read leaves why empty and fails on
  // its result code.
  if (r.res == NURVA_RES_resOk) {
    if (volt == 0 && !allowOff)
      std::snprintf(why, sizeof why, "target voltage 0 V: the target is not powered (--allow-off accepts this)");
    else if (min && volts < *min)
      std::snprintf(why, sizeof why, "target voltage %.2f V below %.2f V", volts, *min);
    else if (max && volts > *max)
      std::snprintf(why, sizeof why, "target voltage %.2f V above %.2f V", volts, *max);
  }
  const bool inBounds = why[0] == '\0';
  const bool ok = r.res == NURVA_RES_resOk && inBounds;
  out.Step("target voltage", r, ok);
  out.Doc()["steps"].push_back(out.StepJson("target voltage", r, ok));
  out.Doc()["volt"] = volt;
  out.Doc()["volts"] = volts;
  // A failed read exits through ExitForFailure before any voltage is printed.
  if (r.res != NURVA_RES_resOk) return out.Finish(ExitForFailure(r));
  // This prints the library's own text, not the computed volts.
  out.Line("  " + r.text + " V");
  // Out of bounds is reported after the voltage line, with kExitFault.
  if (!inBounds) return out.Fail(kExitFault, why);
  return out.Finish(kExitOk);
}

// One character is taken as its own byte value. Otherwise "0x"/"0X" plus hex digits up to FF:
// "0x1F" gives 31. "0x" alone, "0x100", "0x1G" and any other two-character string fail.
bool ParseSelector(const std::string& s, uint8_t& sel) {
  if (s.size() == 1) {
    sel = static_cast<uint8_t>(s[0]);
    return true;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str() + 2, &end, 16);
    // A non-empty *end means characters after the hex digits.
    if (*end || v > 0xFF) return false;
    sel = static_cast<uint8_t>(v);
    return true;
  }
  return false;
}

int Fuse(const Common& c, const std::string& selector, const std::string& expect) {
  Output out(c.json);
  uint8_t sel = 0;
  // Both arguments are checked before Select, so a usage error never touches a programmer.
  if (!ParseSelector(selector, sel)) return out.Fail(kExitUsage, "the selector is one character or 0xNN");
  std::optional<int> wanted;
  if (!expect.empty()) {
    char* end = nullptr;
    // strtoul with base 16 also accepts a leading 0x, so "A5" and "0xA5" both give 165. An empty
    // --expect means no comparison.
    unsigned long v = std::strtoul(expect.c_str(), &end, 16);
    if (*end || v > 0xFF) return out.Fail(kExitUsage, "--expect needs a hexadecimal byte");
    wanted = static_cast<int>(v);
  }
  int exit = kExitOk;
  auto p = Select(out, c, exit);
  if (!p) return exit;
  // The preset is only used after a successful read.
  int32_t fuse = 255;
  Result r = CallGetFuses(p->channel, sel, fuse);
  out.Doc()["steps"] = json::array();
  out.Doc()["selector"] = SelectorJson(sel);
  exit = Record(out, "fuse read", r, NURVA_RES_resOk);
  if (exit != kExitOk) return out.Finish(exit);
  out.Doc()["fuse"] = fuse;
  out.Line("  " + FuseText(sel, fuse));
  // Example: a read of 0x62 against --expect E2 fails with "fuse is 0x62, expected 0xE2" and
  // kExitFault.
  if (wanted && fuse != *wanted) {
    char why[96];
    std::snprintf(why, sizeof why, "fuse is 0x%02X, expected 0x%02X", fuse, *wanted);
    return out.Fail(kExitFault, why);
  }
  return out.Finish(kExitOk);
}

}  // namespace

// All four subcommands share one Options in a shared_ptr that each callback copies, so the storage
// outlives this function. c is captured by reference and must outlive the callbacks.
void AddCheckCommands(CLI::App& app, const Common& c, Subcommands& out) {
  struct Options {
    bool target = false;
    std::optional<double> vmin, vmax;
    bool allowOff = false;
    std::string selector, expect;
  };
  auto o = std::make_shared<Options>();
  auto* list = app.add_subcommand("list", "find the programmers, with serial number and check of each");
  out.push_back({list, [&c] { return List(c); }});
  auto* check = app.add_subcommand("check", "check the programmer and its card, and prepare the channel");
  check->add_flag("--target", o->target, "also check the target device against the open project");
  out.push_back({check, [&c, o] { return Check(c, o->target); }});
  auto* voltage = app.add_subcommand("voltage", "read the target supply voltage");
  voltage->add_option("--min", o->vmin, "fail below this many volts");
  voltage->add_option("--max", o->vmax, "fail above this many volts");
  voltage->add_flag("--allow-off", o->allowOff, "accept 0 V, a target without supply");
  out.push_back({voltage, [&c, o] { return Voltage(c, o->vmin, o->vmax, o->allowOff); }});
  auto* fuse = app.add_subcommand("fuse", "read one fuse byte of the target");
  // The selector is a required positional, parsed later by ParseSelector.
  fuse->add_option("selector", o->selector,
                   "fuse selector: one character (the virtual programmer knows l, h, e, 0-9, k and L, H, E, K) or 0xNN")
      ->required();
  fuse->add_option("--expect", o->expect, "fail unless the fuse has this value (hex)");
  out.push_back({fuse, [&c, o] { return Fuse(c, o->selector, o->expect); }});
}

}  // namespace nurva::cli
