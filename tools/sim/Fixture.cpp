/*
 * Simulates a production handler that puts units into, and takes them out of, the target sockets
 * of virtual programmers. AddFixtureOptions registers the command-line texts and
 * FinishFixtureOptions turns them into FixtureOptions. The constructor keeps each programmer's
 * target as the template for fresh units and powers the socket down. Start opens the log and runs
 * Run on a thread, which polls every socket every 2 ms under m_. Run places a unit when its time
 * is due, waits for the host to release it and for the job to end, then removes it after removeMs,
 * and Remove writes one JSON line. Stop ends the thread and removes any unit still present.
 */
#include "tools/sim/Fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace nurva::sim {

namespace {

using Clock = std::chrono::steady_clock;

// How often the fixture looks at its sockets.
constexpr auto kTick = std::chrono::milliseconds(2);

// The same names are used to parse --fixture-fault and to write the faults of each unit to the
// log.
constexpr std::pair<UnitFault, const char*> kFaultNames[] = {
    {UnitFault::VerifyError, "verify-error"},
    {UnitFault::PowerDown, "power-down"},
    {UnitFault::WrongSignature, "wrong-signature"},
    {UnitFault::Protected, "protected"},
};

// A job that meets a power-down unit ends after its first step with this status.
constexpr uint8_t kPowerDownStatus = kTargetPowerDown;

// Base 0 lets strtoull accept "0x100" as hex and a leading 0 as octal; the whole string must be
// consumed.
bool ParseUnsigned(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = std::strtoull(s.c_str(), &end, 0);
  return *end == 0;
}

}  // namespace

const char* UnitFaultName(UnitFault f) {
  for (const auto& [k, name] : kFaultNames)
    if (k == f) return name;
  return "?";
}

void AddFixtureOptions(CLI::App& app, FixtureOptions& opt, FixtureArgs& args) {
  app.add_flag("--fixture", opt.enabled,
               "fixture mode: units are placed in the sockets and taken away (sockets start empty)");
  app.add_option("--fixture-appear", opt.appearMs, "ms from a unit taken away to the next one placed (default 1000)");
  app.add_option("--fixture-remove", opt.removeMs, "ms from the host's release of the target to the unit taken away "
                                                   "(default 1000)");
  app.add_option("--fixture-memory", args.memory, "memory of a new unit: erased (default) or random");
  app.add_option("--fixture-fault", args.faults,
                 "fault drawn per unit, KIND=PERCENT: verify-error, power-down, wrong-signature, protected");
  app.add_option("--fixture-seed", opt.seed, "seed of the fault draws (default 1)");
  app.add_option("--fixture-units", opt.unitsPerProgrammer, "units placed per programmer, then the socket stays empty");
  app.add_option("--fixture-log", opt.logPath, "JSON lines file: one line per unit seen");
  app.add_option("--fixture-watch", args.watch,
                 "memory logged per unit, MEMORY@ADDRESS+COUNT (flash, eeprom, usrrow; default eeprom@0+16)");
}

// Every error writes its message through err and returns false through a comma expression.
bool FinishFixtureOptions(FixtureOptions& opt, const FixtureArgs& args, std::string* err) {
  if (args.memory == "erased" || args.memory == "random") {
    opt.randomMemory = args.memory == "random";
  } else {
    return *err = "--fixture-memory must be erased or random", false;
  }
  for (const auto& spec : args.faults) {
    const size_t eq = spec.find('=');
    const std::string kind = spec.substr(0, eq);
    const UnitFault* found = nullptr;
    for (const auto& [k, name] : kFaultNames)
      if (kind == name) found = &k;
    char* end = nullptr;
    // pct is -1 when there is no '='; one trailing "%" is allowed, so "power-down=5%" gives 5 and
    // a probability of 0.05.
    const double pct = eq == std::string::npos ? -1 : std::strtod(spec.c_str() + eq + 1, &end);
    if (!found || eq == std::string::npos || (*end && std::string(end) != "%") || pct < 0 || pct > 100)
      return *err = "--fixture-fault '" + spec + "': want KIND=PERCENT with KIND one of verify-error, power-down, "
                    "wrong-signature, protected and PERCENT from 0 to 100", false;
    opt.faults.emplace_back(*found, pct / 100.0);
  }
  if (!args.watch.empty()) {
    const size_t at = args.watch.find('@'), plus = args.watch.find('+');
    const std::string mem = args.watch.substr(0, at);
    uint64_t addr = 0, count = 0;
    // The address must come before the count: "eeprom@0x100+4" gives address 0x100 and count 4,
    // the count must lie in 1 to 4096 and the address at most 0xFFFFFF.
    if (at == std::string::npos || plus == std::string::npos || plus < at ||
        !ParseUnsigned(args.watch.substr(at + 1, plus - at - 1), addr) ||
        !ParseUnsigned(args.watch.substr(plus + 1), count) || count == 0 || count > 4096 || addr > 0xFFFFFF)
      return *err = "--fixture-watch '" + args.watch + "': want MEMORY@ADDRESS+COUNT, e.g. eeprom@0x100+4", false;
    if (mem == "flash") {
      opt.watchMemory = tMemType::isFlash;
    } else if (mem == "eeprom") {
      opt.watchMemory = tMemType::isEEprom;
    } else if (mem == "usrrow") {
      opt.watchMemory = tMemType::isUsrRow;
    } else {
      return *err = "--fixture-watch: memory must be flash, eeprom or usrrow", false;
    }
    opt.watchAddress = static_cast<uint32_t>(addr);
    opt.watchCount = static_cast<uint32_t>(count);
  }
  return true;
}

Fixture::Fixture(FixtureOptions opt, std::vector<VirtualProgrammer*> programmers) : opt_(std::move(opt)) {
  for (auto* p : programmers) {
    Socket s{};
    s.prog = p;
    // The template is copied under the firmware's lock, and the same call cuts the supply so that
    // each socket starts empty.
    p->Fw().With([&](State& st) {
      s.base = st.target;
      s.baseFaults = st.faults;
      // The socket starts empty.
      st.target.powered = false;
    });
    // The template is powered so that every placed unit gets a supply even though the live target
    // was switched off.
    s.base.powered = true;
    // Each socket draws from a generator seeded with the fixture seed and the programmer's serial,
    // so sockets differ from each other but repeat from run to run with the same seed.
    s.rng.seed(opt_.seed * 1000003ULL + p->Config().identity.serial);
    s.due = Clock::now() + std::chrono::milliseconds(opt_.appearMs);
    sockets_.push_back(std::move(s));
  }
}

Fixture::~Fixture() { Stop(); }

bool Fixture::Start(std::string* err) {
  if (!opt_.logPath.empty()) {
    log_.open(opt_.logPath, std::ios::out | std::ios::trunc);
    if (!log_) return *err = "cannot write the fixture log " + opt_.logPath, false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Fixture::Stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    // A second Stop, such as the one in the destructor after an explicit Stop, returns here.
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread has been joined, so sockets are touched without m_; units still present are logged
  // with "removed" false.
  for (auto& s : sockets_)
    if (s.present) Remove(s, false);
  if (log_.is_open()) log_.close();
}

void Fixture::Run() {
  std::unique_lock<std::mutex> g(m_);
  while (!stop_) {
    const auto now = Clock::now();
    for (auto& s : sockets_) {
      // An unplugged programmer's socket is left as it is (its firmware may be stuck in a reply).
      if (!s.prog->Device().Plugged()) continue;
      if (!s.present) {
        // A negative unitsPerProgrammer places units without a limit; otherwise the socket stays
        // empty after that many.
        if (now >= s.due && (opt_.unitsPerProgrammer < 0 || s.placed < opt_.unitsPerProgrammer)) Place(s);
        continue;
      }
      if (!s.released) {
        // A release counts only when the counter has risen since the placement snapshot, and
        // removal is not timed until the job has also stopped running.
        const bool released = s.prog->Fw().With([&](State& st) { return st.count.releases > s.releasesAtPlacement; });
        if (released && !s.prog->Fw().JobRunning()) {
          s.released = true;
          s.due = now + std::chrono::milliseconds(opt_.removeMs);
        }
      } else if (now >= s.due) {
        Remove(s, true);
        // The next appearance is timed from this removal, not from the placement.
        s.due = now + std::chrono::milliseconds(opt_.appearMs);
      }
    }
    // The predicate lets Stop wake the thread at once instead of waiting out the tick.
    cv_.wait_for(g, kTick, [this] { return stop_; });
  }
}

void Fixture::Place(Socket& s) {
  Target t = s.base;
  if (opt_.randomMemory)
    for (Bytes* m : {&t.flash, &t.eeprom, &t.usrRow})
      for (auto& b : *m) b = static_cast<uint8_t>(s.rng());
  s.unitFaults.clear();
  Faults faults = s.baseFaults;
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  for (const auto& [kind, p] : opt_.faults) {
    // Each fault is drawn on its own, so one unit can have several; with p = 0.05 a fault applies
    // when the draw is below 0.05.
    if (draw(s.rng) >= p) continue;
    s.unitFaults.push_back(kind);
    switch (kind) {
      case UnitFault::VerifyError: t.verifyFault = true; break;
      // Power-down is set in the programmer's faults rather than in the target; Remove restores
      // the programmer's own faults.
      case UnitFault::PowerDown: faults.jobFails = kPowerDownStatus; break;
      case UnitFault::WrongSignature: t.idFault = true; break;
      case UnitFault::Protected: t.locked = true; break;
    }
  }
  s.prog->Fw().With([&](State& st) {
    st.target = t;
    st.faults = faults;
    // The release counter is taken under the same lock that installs the unit, so an earlier
    // release is not counted for this one.
    s.releasesAtPlacement = st.count.releases;
  });
  s.present = true;
  s.released = false;
  ++s.placed;
}

void Fixture::Remove(Socket& s, bool takenAway) {
  nlohmann::json j;
  char serial[9];
  // Eight hex digits plus the terminating NUL fill the nine-byte buffer.
  std::snprintf(serial, sizeof serial, "%08X", s.prog->Config().identity.serial);
  j["programmer"] = serial;
  j["bytes"] = "";
  // An unplugged programmer's memory is not read: its firmware may hold its state.
  if (s.prog->Device().Plugged()) s.prog->Fw().With([&](State& st) {
    const Bytes* mem = st.target.Memory(opt_.watchMemory);
    std::string hex;
    char b[3];
    // Reading stops at the end of the memory, so a watch past its end logs fewer bytes, and a null
    // memory logs none.
    for (uint32_t i = 0; i < opt_.watchCount && mem && opt_.watchAddress + i < mem->size(); ++i) {
      std::snprintf(b, sizeof b, "%02X", (*mem)[opt_.watchAddress + i]);
      hex += b;
    }
    j["bytes"] = hex;
    j["programmed"] = st.count.devicesProgrammed;
    st.target.powered = false;
    st.faults = s.baseFaults;
  });
  // placed was already incremented in Place, so units are numbered from 1 per socket.
  j["unit"] = s.placed;
  j["released"] = s.released;
  j["removed"] = takenAway;
  j["faults"] = nlohmann::json::array();
  for (auto f : s.unitFaults) j["faults"].push_back(UnitFaultName(f));
  j["address"] = opt_.watchAddress;
  s.present = false;
  if (log_.is_open()) log_ << j.dump() << std::endl;
}

}  // namespace nurva::sim
