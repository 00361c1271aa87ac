// Two host processes on one virtual bus: a programmer belongs to the process that found it
// first, until that process lets it go or ends.
//
// The test program is also the other host: started again with NURVA_TEST_HOST_ROLE set, it
// runs that role before the tests and exits.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/NURVA_DLL.h"
#include "tests/sim/E2eFixture.h"
#include "tests/sim/SimHarness.h"

extern char** environ;

using namespace nurva;
using namespace nurva::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kRoleVar = "NURVA_TEST_HOST_ROLE";
constexpr const char* kReadyVar = "NURVA_TEST_HOST_READY";  // file the other host writes when it holds the programmer
constexpr const char* kGoVar = "NURVA_TEST_HOST_GO";        // file this host writes when it has discovered

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int32_t ProgrammersFound() {
  AbortAll();
  int32_t n = -1;
  std::string ids(kAnswerRoom, '\0');
  GetProgIDs(&n, ids.data());
  return n;
}

// The other host. "job": finds the programmer, starts programming, tells the first host,
// waits until that host has run its discovery, then follows the job to its end; exit code
// 0 when the job ended well. "hold": finds the programmer and keeps it until killed.
int RunRole(const std::string& role) {
  const char* ready = std::getenv(kReadyVar);
  const char* go = std::getenv(kGoVar);
  if (!ready || !go) return 10;
  if (ProgrammersFound() != 1) return 11;
  if (role == "job") {
    const Answer start = Call(ProgDevice);
    if (start.text != "programming") return 12;
  }
  std::ofstream(ready) << "ready\n";
  if (role == "hold") {
    std::this_thread::sleep_for(60s);
    return 13;
  }
  if (!WaitForFile(go, 30s)) return 14;
  Answer last;
  const auto until = Clock::now() + 30s;
  do {
    last = Call(GetProgStatus);
    std::this_thread::sleep_for(10ms);
  } while (Running(last.res) && Clock::now() < until);
  std::fprintf(stderr, "job ended with %d %s\n", last.res, last.text.c_str());
  return last.res == NURVA_RES_progDone ? 0 : 15;
}

const int kRoleRan = [] {
  if (const char* role = std::getenv(kRoleVar)) std::exit(RunRole(role));
  return 0;
}();

// The other host process, started from this program.
class OtherHost {
 public:
  OtherHost(const std::string& role, const std::filesystem::path& dir)
      : ready_((dir / "ready").concat(role).string()), go_((dir / "go").concat(role).string()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto var = [&](const char* name, const std::string& value) {
      std::string s = name;
      s += '=';
      s += value;
      env.push_back(std::move(s));
    };
    var(kRoleVar, role);
    var(kReadyVar, ready_);
    var(kGoVar, go_);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~OtherHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  bool Started() const { return pid_ > 0; }
  bool HoldsTheProgrammer() const { return WaitForFile(ready_, 20s); }
  void Go() const { std::ofstream(go_) << "go\n"; }
  // The exit code, or -1 when it did not exit within the limit (or was killed).
  int Wait(std::chrono::seconds limit = 40s) {
    if (pid_ <= 0) return -1;
    const auto until = Clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 || Clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() const { ::kill(pid_, SIGKILL); }

 private:
  std::string ready_, go_;
  pid_t pid_ = -1;
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ProgrammerConfig cfg = SampleConfig(sim.CardDir());
    cfg.socketName = "prog-0";
    cfg.jobSpeed = 1;
    sim.Start(std::move(cfg), false);
  }
  void TearDown() override {
    AbortAll();  // lets go of what this process found
    sim.Stop();
  }
  SimHarness sim;
};

}  // namespace

TEST_F(TwoHosts, AProgrammerInUseByAJobIsNotTakenAway) {
  OtherHost first("job", sim.cards.Path());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.HoldsTheProgrammer());

  EXPECT_EQ(ProgrammersFound(), 0) << "the other process's programmer was listed here";
  first.Go();
  EXPECT_EQ(first.Wait(), 0) << "the job of the first process did not end well";

  EXPECT_EQ(ProgrammersFound(), 1) << "the programmer is free once its process has ended";
  EXPECT_EQ(Call(CheckProgrammer).res, NURVA_RES_MMCok);
}

TEST_F(TwoHosts, AProgrammerComesFreeWhenItsProcessIsKilled) {
  OtherHost holder("hold", sim.cards.Path());
  ASSERT_TRUE(holder.Started());
  ASSERT_TRUE(holder.HoldsTheProgrammer());
  EXPECT_EQ(ProgrammersFound(), 0);

  holder.Kill();
  EXPECT_EQ(holder.Wait(), -1);
  EXPECT_EQ(ProgrammersFound(), 1);
  EXPECT_EQ(Call(CheckProgrammer).res, NURVA_RES_MMCok);
}

TEST_F(TwoHosts, ADiscoveryOfThisProcessKeepsItsOwnProgrammer) {
  // A second discovery in the same process finds the programmer again, and so does one
  // after the links were let go.
  EXPECT_EQ(ProgrammersFound(), 1);
  EXPECT_EQ(ProgrammersFound(), 1);
  EXPECT_EQ(Call(CheckProgrammer).res, NURVA_RES_MMCok);
}
