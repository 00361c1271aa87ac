// A fixture in front of the virtual programmers: it places units in their sockets and takes
// them away, as an operator or a handler does on a production line.
//
// A socket starts empty (no supply on the target). A unit appears `appearMs` after the last
// one was taken away, with fresh memory (erased or random) and the faults drawn for it; it
// is taken away `removeMs` after the host released the target at the end of its job. Every
// unit is logged as one JSON line when it is taken away (or when the fixture stops with it
// still in the socket), with the faults it had and its memory at the watched address.
#pragma once

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/VirtualProgrammer.h"

namespace nurva::sim {

// Faults a unit can be drawn with.
enum class UnitFault : uint8_t { VerifyError, PowerDown, WrongSignature, Protected };
const char* UnitFaultName(UnitFault f);

struct FixtureOptions {
  bool enabled = false;
  uint32_t appearMs = 1000;
  uint32_t removeMs = 1000;
  bool randomMemory = false;
  std::vector<std::pair<UnitFault, double>> faults;  // fault and its probability (0..1)
  uint64_t seed = 1;
  int unitsPerProgrammer = -1;  // -1: no limit
  std::string logPath;
  tMemType watchMemory = tMemType::isEEprom;
  uint32_t watchAddress = 0;
  uint32_t watchCount = 16;
};

// Adds the --fixture options to `app`; `check` turns their texts into `opt` after parsing
// (false with a message in `err`).
struct FixtureArgs {
  std::vector<std::string> faults;
  std::string memory = "erased";
  std::string watch;
};
void AddFixtureOptions(CLI::App& app, FixtureOptions& opt, FixtureArgs& args);
bool FinishFixtureOptions(FixtureOptions& opt, const FixtureArgs& args, std::string* err);

class Fixture {
 public:
  Fixture(FixtureOptions opt, std::vector<VirtualProgrammer*> programmers);
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool Start(std::string* err);
  void Stop();

 private:
  struct Socket {
    VirtualProgrammer* prog;
    Target base;         // the unit as it comes from the tray: fresh, powered
    Faults baseFaults;   // the programmer's own faults
    std::mt19937_64 rng;
    bool present = false;
    int placed = 0;
    int releasesAtPlacement = 0;
    bool released = false;
    std::chrono::steady_clock::time_point due;  // next appearance, or removal once released
    std::vector<UnitFault> unitFaults;
  };

  void Run();
  void Place(Socket& s);
  void Remove(Socket& s, bool takenAway);

  FixtureOptions opt_;
  std::vector<Socket> sockets_;
  std::ofstream log_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nurva::sim
