// `nurva` as a user runs it: exit statuses, text and --json output, selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/cli/CliHarness.h"
#include "tests/sim/SimHarness.h"

using namespace nurva;
using namespace nurva::test;
using nlohmann::json;

namespace {

// nurva-sim running beside the test, its output in a file.
class SimProcess {
 public:
  // Prepends NURVA_SIM_BIN as argv[0], so the same string names the program to run and is the name
  // it sees. Both output streams go to `log`, which is truncated, so each run's log starts empty.
  // If the spawn fails, pid_ stays -1, and Stop and the destructor then do nothing.
  SimProcess(std::vector<std::string> args, const std::filesystem::path& log) {
    args.insert(args.begin(), NURVA_SIM_BIN);
    std::vector<char*> argv;
    // These pointers reach into the strings of `args`, so `args` must not change until posix_spawn
    // has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, descriptor 1 is opened on `log`, created with mode 0644. This open must come
    // before the dup2 below, which copies descriptor 1.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error then shares standard output's open file, so the simulator's messages and
    // traffic lines land in one log in the order they were written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // The process is killed with SIGKILL and reaped when it was never stopped. A test that returns
  // early on a failed ASSERT therefore leaves neither a running simulator nor a zombie behind.
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends `sig` and returns the exit status.
  int Stop(int sig) {
    // Returns -1 when the process never started or was already stopped. Setting pid_ to -1 below
    // keeps the destructor from signalling a pid that has already been reaped.
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Maps the status the same way as ExitStatus. A normal exit gives its code; death by signal n
    // gives 128+n, so an unhandled SIGTERM (15) would give 143. The tests expect 0, which means
    // the simulator caught the signal and exited.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Returns the whole file as one string. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 10 ms, ms/10 times: 5000 gives 500 checks. An `ms` below 10 gives no check at all
// and returns false.
bool WaitFor(const std::filesystem::path& p, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each test gets its own TestBus and card directory. Serve adds virtual programmers to that bus
// before the test runs nurva.
class CliTest : public ::testing::Test {
 protected:
  // The environment set here is passed to every spawned nurva through `environ`, so the text the
  // tests match does not depend on the user's locale.
  void SetUp() override { ::setenv("LC_ALL", "C", 1); }
  // The current count of programmers names both the card subdirectory and the socket, so the first
  // call gets cards/0 and "prog-0", the second cards/1 and "prog-1". The returned reference stays
  // valid as `progs` grows, because each programmer lives behind its own unique_ptr.
  sim::VirtualProgrammer& Serve(uint32_t serial, std::initializer_list<const char*> faults = {}) {
    sim::ProgrammerConfig cfg = SampleConfig(cards.Path() / std::to_string(progs.size()), serial);
    cfg.socketName = "prog-" + std::to_string(progs.size());
    // EXPECT rather than ASSERT, because this function returns a reference. A fault text that does
    // not parse is reported with its text, and the programmer is still started.
    for (const char* f : faults) EXPECT_TRUE(sim::ParseFault(f, cfg.faults, nullptr)) << f;
    progs.push_back(std::make_unique<sim::VirtualProgrammer>(bus.Dir(), cfg));
    std::string err;
    EXPECT_TRUE(progs.back()->Start(&err)) << err;
    return *progs.back();
  }

  // Members are destroyed in reverse order, so the programmers go before the card directory and
  // the bus.
  TestBus bus;
  TempDir cards;
  std::vector<std::unique_ptr<sim::VirtualProgrammer>> progs;
};

// Each case gives the arguments, the expected exit status and a text that must appear in standard
// output or standard error. Exit 2 is used for every usage error.
TEST_F(CliTest, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* says;  // in stdout or stderr
  };
  // "16" as a channel and "lh" as a selector are refused while the command line is read, before
  // any programmer is looked for, so no programmer needs to be served.
  const Case cases[] = {
      {{"--help"}, 0, "list"},
      {{"--help"}, 0, "one object per status and the result last (JSON Lines)"},
      {{"list", "--help"}, 0, "Usage"},
      {{"check", "--help"}, 0, "--target"},
      {{"voltage", "--help"}, 0, "--min"},
      {{"fuse", "--help"}, 0, "selector"},
      {{"demo", "--help"}, 0, "--fault"},
      {{"--version"}, 0, "nurva " NURVA_EXPECTED_VERSION},
      {{"voltage", "--help"}, 0, "--allow-off"},
      {{}, 2, "subcommand"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{"--bogus", "list"}, 2, "bogus"},
      {{"fuse"}, 2, "selector"},
      {{"--channel", "16", "check"}, 2, "channel"},
      {{"fuse", "lh"}, 2, "selector"},
      {{"fuse", "l", "--expect", "XYZ"}, 2, "--expect"},
      {{"demo", "--fault", "melt"}, 2, "melt"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // A failing expectation then shows which argument list it came from.
    SCOPED_TRACE(shown);
    Ran r = Nurva(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.says)) << r.out << r.err;
    // Every usage error is nurva's, CLI11's too.
    if (c.exit == 2) {
      // rfind with position 0 tests whether the text starts with "nurva: ": a usage error's
      // standard error must begin with nurva's prefix.
      EXPECT_EQ(r.err.rfind("nurva: ", 0), 0u) << r.err;
    }
  }
}

// With --json, even a command line that cannot be parsed must produce one JSON object on standard
// output, with ok false, exit 2 and a non-empty error.
TEST_F(CliTest, CommandLineErrorsAreJsonWithJson) {
  const std::vector<std::string> cases[] = {
      {"--json", "frobnicate"},
      {"frobnicate", "--json"},
      {"--json"},
      {"--json", "fuse"},
      {"--json", "--channel", "16", "check"},
      {"--json", "voltage", "--min", "low"},
      {"--json", "-v", "-q", "list"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Ran r = Nurva(args);
    EXPECT_EQ(r.exit, 2) << r.out << r.err;
    json j;
    // Json() parses all of standard output as one document. Any text beside the object would make
    // it throw, and the assertion would fail.
    ASSERT_NO_THROW(j = r.Json()) << "not JSON: " << r.out << r.err;
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], 2);
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  // Help stays text, and a "--json" after "--" is no option of nurva's.
  Ran help = Nurva({"--json", "--help"});
  // --help wins over --json: the help is printed as text with exit 0.
  EXPECT_EQ(help.exit, 0);
  EXPECT_TRUE(Has(help.out, "Usage")) << help.out;
}

// A single programmer with serial 0x12345678. The test runs each subcommand in text, --json, -v
// and -q forms.
TEST_F(CliTest, OneProgrammer) {
  Serve(0x12345678);
  Ran list = Nurva({"list"});
  EXPECT_EQ(list.exit, 0) << list.err;
  EXPECT_TRUE(Has(list.out, "12345678")) << list.out;
  EXPECT_TRUE(Has(list.out, "TESK at Port 12345678")) << list.out;
  // Nurva(args) keeps standard error in its own pipe, so an empty `err` shows nothing at all was
  // written there when standard error is not a terminal.
  EXPECT_TRUE(list.err.empty()) << "no progress off a terminal: " << list.err;

  Ran lj = Nurva({"--json", "list"});
  ASSERT_EQ(lj.exit, 0) << lj.err;
  json j = lj.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["exit"], 0);
  ASSERT_EQ(j["programmers"].size(), 1u);
  EXPECT_EQ(j["programmers"][0]["channel"], 0);
  EXPECT_EQ(j["programmers"][0]["serial"], "12345678");
  EXPECT_EQ(j["programmers"][0]["check"]["res"], 39);
  EXPECT_EQ(j["programmers"][0]["check"]["code"], "MMCok");

  Ran check = Nurva({"check", "--target", "--json"});
  ASSERT_EQ(check.exit, 0) << check.out << check.err;
  j = check.Json();
  // With --target, the check has three steps: the programmer check, a step answering res 4, and
  // one whose text is "empty".
  ASSERT_EQ(j["steps"].size(), 3u);
  EXPECT_EQ(j["steps"][0]["call"], "CheckProgrammer");
  EXPECT_EQ(j["steps"][1]["res"], 4);
  EXPECT_EQ(j["steps"][2]["text"], "empty");
  EXPECT_EQ(j["programmer"]["serial"], "12345678");

  Ran volt = Nurva({"voltage", "--json"});
  ASSERT_EQ(volt.exit, 0) << volt.err;
  j = volt.Json();
  // "volt" counts hundredths of a volt: 330 is also reported as volts 3.3.
  EXPECT_EQ(j["volt"], 330);
  EXPECT_DOUBLE_EQ(j["volts"].get<double>(), 3.3);
  // The 3.3 V reading is below --min 5, so the command fails with exit 1.
  EXPECT_EQ(Nurva({"voltage", "--min", "5"}).exit, 1);
  // 3 ≤ 3.3 ≤ 3.6, so the command passes. With -q, nothing at all is printed.
  Ran quietOk = Nurva({"-q", "voltage", "--min", "3", "--max", "3.6"});
  EXPECT_EQ(quietOk.exit, 0);
  EXPECT_EQ(quietOk.out + quietOk.err, "") << "-q: nothing when all is well";

  Ran fuse = Nurva({"fuse", "l", "--json"});
  ASSERT_EQ(fuse.exit, 0) << fuse.err;
  j = fuse.Json();
  // The fuse value appears both as a number and as the step's text "62", which is hex without a
  // prefix.
  EXPECT_EQ(j["fuse"], 0x62);
  EXPECT_EQ(j["selector"], "l");
  EXPECT_EQ(j["steps"][0]["text"], "62");

  // -v: every export with its arguments, answer and duration on standard error.
  Ran traced = Nurva({"--serial", "678", "fuse", "h", "--expect", "D9", "-v"});
  // "678" selects the programmer because its serial 12345678 ends in those digits. --expect D9
  // matches the value read, so the exit is 0.
  EXPECT_EQ(traced.exit, 0) << traced.err;
  EXPECT_TRUE(Has(traced.out, "fuse 'h' = 0xD9")) << traced.out;
  // The trace shows both channels being closed. Channel 1 answers noProg because only one
  // programmer is served.
  for (const char* call : {"nurva: AbortAll() -> false  [", "nurva: ClosePort(channel=0) -> res 0 resNone, text \"port closed\"",
                           "nurva: ClosePort(channel=1) -> res 3 noProg", "nurva: GetProgIDs() -> count 1, text \"12345678\"",
                           "nurva: GetFuses(channel=0, selfuse='h') -> res 1 resOk, text \"D9\", fuse 217 (0xD9)  ["})
    EXPECT_TRUE(Has(traced.err, call)) << call << "\n" << traced.err;
  EXPECT_TRUE(Has(traced.err, " ms]")) << traced.err;
  EXPECT_FALSE(Has(traced.out, "nurva: ")) << "the trace stays off standard output";

  // -q: the failure alone, on standard error.
  Ran wrong = Nurva({"-q", "fuse", "h", "--expect", "0x00"});
  // A value other than the expected one gives exit 1, and -q leaves standard output empty.
  EXPECT_EQ(wrong.exit, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_TRUE(Has(wrong.err, "fuse is 0xD9, expected 0x00")) << wrong.err;
  // -q drops the line naming the channel and serial and keeps only the failure itself.
  EXPECT_FALSE(Has(wrong.err, "channel 0, serial")) << wrong.err;

  // The programmer answers at once that it knows no such fuse: a refusal, not silence.
  Ran unknown = Nurva({"--json", "fuse", "0x7A"});
  EXPECT_EQ(unknown.exit, 1) << unknown.out;
  // The step records res 9, the programmer's answer, and the exit is 1 as for any other refusal.
  EXPECT_EQ(unknown.Json()["steps"][0]["res"], 9);
  // A selector beyond ASCII still makes valid JSON.
  Ran high = Nurva({"--json", "fuse", "0xE9"});
  // Json() would throw on output that is not valid JSON, so this also checks that the selector
  // byte is written in its "0xE9" form.
  EXPECT_EQ(high.Json()["selector"], "0xE9") << high.out;
}

// Both serials end in 0042. Exit 4 is expected where more than one programmer matches and 3 where
// none does, and in both cases the candidates are listed.
TEST_F(CliTest, SelectionErrors) {
  Serve(0x11110042);
  Serve(0x22220042);
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> candidates;
  };
  // The last case picks channel 0 but the serial of channel 1, so nothing matches. Only the
  // programmer the serial names is offered as a candidate.
  const Case cases[] = {
      {{"check"}, 4, {"11110042", "22220042"}},
      {{"--serial", "42", "check"}, 4, {"11110042", "22220042"}},
      {{"--serial", "0042", "voltage"}, 4, {"11110042", "22220042"}},
      {{"--serial", "999", "check"}, 3, {"11110042", "22220042"}},
      {{"--channel", "2", "check"}, 3, {"11110042", "22220042"}},
      {{"--channel", "0", "--serial", "22220042", "check"}, 3, {"22220042"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Ran r = Nurva(args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    json j = r.Json();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["exit"], c.exit);
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    std::vector<std::string> got;
    // `candidates` is an array of programmer objects; only their serials are compared, in order.
    for (const auto& p : j["candidates"]) got.push_back(p["serial"]);
    EXPECT_EQ(got, c.candidates);
    // The text form lists the candidates on standard error.
    Ran text = Nurva(c.args);
    EXPECT_EQ(text.exit, c.exit);
    for (const auto& s : c.candidates) EXPECT_TRUE(Has(text.err, s)) << text.err;
  }
  // "1110042" is a suffix of 11110042 but not of 22220042 (which ends in 2220042), so the
  // selection is unique and gives channel 0.
  Ran one = Nurva({"--json", "--serial", "1110042", "check"});
  EXPECT_EQ(one.exit, 0) << one.out;
  EXPECT_EQ(one.Json()["programmer"]["channel"], 0);
  // -c is the short form of --channel. Channel 1 is the second programmer served.
  Ran byChannel = Nurva({"-c", "1", "--json", "check"});
  EXPECT_EQ(byChannel.exit, 0);
  EXPECT_EQ(byChannel.Json()["programmer"]["serial"], "22220042");
  // Options of the top level may also follow the subcommand.
  EXPECT_EQ(Nurva({"check", "--serial", "22220042"}).exit, 0);
}

// Each programmer is served with one fault and selected by a suffix of its serial through -s. Each
// case checks the exit status and the code of the last step.
TEST_F(CliTest, FaultsGiveTheirExitStatus) {
  Serve(0x0000AAAA, {"card=missing"});
  Serve(0x0000BBBB, {"power-down"});
  Serve(0x0000CCCC, {"protected"});
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* code;  // of the last step
  };
  // With power-down, a plain check still succeeds with progFound, and only --target reaches the
  // failing step. voltage reads 0 V with the step itself resOk, and fails unless --allow-off is
  // given.
  const Case cases[] = {
      {{"-s", "AAAA", "check"}, 1, "MMCmissing"},
      {{"-s", "BBBB", "check"}, 0, "progFound"},
      {{"-s", "BBBB", "check", "--target"}, 1, "PwrDownErr"},
      {{"-s", "BBBB", "fuse", "l"}, 1, "PwrDownErr"},
      {{"-s", "BBBB", "voltage"}, 1, "resOk"},  // 0 V: no supply
      {{"-s", "BBBB", "voltage", "--allow-off"}, 0, "resOk"},
      {{"-s", "CCCC", "check", "--target"}, 1, "ProtectedErr"},
      {{"-s", "CCCC", "fuse", "h"}, 1, "ProtectedErr"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Ran r = Nurva(args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    json j = r.Json();
    ASSERT_FALSE(j["steps"].empty());
    EXPECT_EQ(j["steps"].back()["code"], c.code);
    // "ok" is true exactly when the exit status is 0.
    EXPECT_EQ(j["ok"], c.exit == 0);
  }
  // --allow-off only lets 0 V pass. A --min of 1 still fails on the 0 reading.
  Ran volt = Nurva({"--json", "-s", "BBBB", "voltage", "--allow-off", "--min", "1"});
  EXPECT_EQ(volt.exit, 1);
  EXPECT_EQ(volt.Json()["volt"], 0);
  Ran off = Nurva({"-s", "BBBB", "voltage"});
  EXPECT_EQ(off.exit, 1);
  // The text form shows the step's res and code followed by FAILED. Standard error names the 0 V
  // reading and points to --allow-off.
  EXPECT_TRUE(Has(off.out, "[1 resOk]  FAILED")) << off.out;
  EXPECT_TRUE(Has(off.err, "0 V")) << off.err;
  EXPECT_TRUE(Has(off.err, "--allow-off")) << off.err;
}

TEST_F(CliTest, SilenceAfterDiscoveryIsNoAnswer) {
  // Identified, then silent: each of the fuse read's replies waits out the receive time
  // limit, and the library reports the silence as "File error".
  Serve(0x0000EEEE, {"silent-after=1"});
  Ran r = Nurva({"--json", "fuse", "l"});
  // Exit 5 stands for silence, apart from exit 1 for a programmer that answers with a refusal.
  EXPECT_EQ(r.exit, 5) << r.out;
  EXPECT_EQ(r.Json()["steps"][0]["code"], "FileNotFound");
}

// No programmer is served, so the bus directory is empty. nurva exits 3 and says so on standard
// error, and mentions no socket because none exists.
TEST_F(CliTest, NoProgrammer) {
  Ran list = Nurva({"list"});
  EXPECT_EQ(list.exit, 3);
  EXPECT_TRUE(Has(list.err, "no programmer found")) << list.err;
  EXPECT_FALSE(Has(list.out, "socket")) << list.out;
  Ran j = Nurva({"--json", "check"});
  EXPECT_EQ(j.exit, 3);
  EXPECT_EQ(j.Json()["ok"], false);

  // A socket left by a simulator that ended: named as the likely cause.
  const auto stale = std::filesystem::path(bus.Dir()) / "nurva-sim-00";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the path with a terminating NUL, cut to fit sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << stale;
  ::close(fd);
  Ran left = Nurva({"list"});
  EXPECT_EQ(left.exit, 3);
  // With such a file present, the text output counts it as a socket no programmer answers.
  EXPECT_TRUE(Has(left.out, "holds 1 socket(s) that no programmer answers")) << left.out;
}

TEST_F(CliTest, AProgrammerThatNeverAnswers) {
  // Discovery gives up on it after five attempts and keeps it as a closed channel.
  Serve(0x0000DDDD, {"silent-after=0"});
  Ran r = Nurva({"--json", "-c", "0", "check"});
  // The silent programmer, kept as channel 0, fails its check with MMCnoProg, and the exit is 5.
  EXPECT_EQ(r.exit, 5) << r.out << r.err;
  EXPECT_EQ(r.Json()["steps"][0]["code"], "MMCnoProg");
}

// Four devices are set up in order: a good programmer, one of another model, one that answers
// identify short, and a valid one behind it that must never be probed.
TEST_F(CliTest, ListSaysWhereDiscoveryEndedAndWhatItDropped) {
  Serve(0x0000A0A0);
  // This programmer reports the model "OTHER BOX", so list drops it and says so in its notes.
  sim::ProgrammerConfig other = SampleConfig(cards.Path() / "other", 0x0000B0B0);
  other.socketName = "prog-1";
  other.identity.model = "OTHER BOX";
  progs.push_back(std::make_unique<sim::VirtualProgrammer>(bus.Dir(), other));
  // Started with a null error pointer, so no error text is collected; only the result is asserted.
  ASSERT_TRUE(progs.back()->Start(nullptr));
  // Device 2 answers every identify with 40 of its 41 bytes: discovery gives up there.
  ScriptedPeer mute(bus, "prog-2");
  // On each identify request, the peer sends a packet of 40 bytes of 0x41, one byte short of a
  // full record, and the rule never expires.
  mute.On({0x00, 'I'}).Send({Pkt(Bytes(40, 0x41))}).Always();
  mute.ClearLog();  // takes the peer's lock: its thread sees the finished rule
  ScriptedPeer after(bus, "prog-3");
  // The fourth device would identify correctly if it were asked.
  after.Identify(ProgrammerRec("NURVA Prog", 0x0000C0C0));

  Ran r = Nurva({"--json", "list"});
  EXPECT_EQ(r.exit, 5) << r.out;
  json j = r.Json();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["strangers"], true);
  // Only two programmers are listed: the good one, and the short-answering device kept as an
  // unusable channel 1 with MMCnoProg. The device of another model is dropped.
  ASSERT_EQ(j["programmers"].size(), 2u) << j.dump();
  EXPECT_EQ(j["programmers"][0]["serial"], "0000A0A0");
  EXPECT_EQ(j["programmers"][0]["usable"], true);
  EXPECT_EQ(j["programmers"][1]["usable"], false);
  EXPECT_EQ(j["programmers"][1]["check"]["code"], "MMCnoProg");
  EXPECT_EQ(j["endedAt"]["channel"], 1);
  EXPECT_TRUE(j["endedAt"]["device"].is_null()) << "a dropped device before it hides the device number";
  const std::string notes = j["notes"].dump();
  EXPECT_TRUE(Has(notes, "discovery ended at device 2 or later: no answer; later devices were not probed")) << notes;
  EXPECT_TRUE(Has(notes, "dropped: at least one device that answered with another model name")) << notes;
  EXPECT_TRUE(Has(j["error"].get<std::string>(), "channel 1")) << j.dump();
  // An empty payload log shows that discovery stopped at the short-answering device and never
  // reached the fourth.
  EXPECT_TRUE(after.OutPayloads().empty()) << "the device after the silent one was probed";
}

// nurva demo started beside the test, ended by a signal.
class DemoSignalTest : public ::testing::TestWithParam<int> {};

// TMPDIR points at `tmp` only while nurva is spawned. The child inherits it, and the test process
// gets its own value back, or none.
TEST_P(DemoSignalTest, RemovesItsTemporaryDirectory) {
  TempDir tmp;
  const char* was = std::getenv("TMPDIR");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const std::string previous = was ? was : "";
  ::setenv("TMPDIR", tmp.Path().c_str(), 1);
  std::string bin = NURVA_CLI_BIN, cmd = "demo";
  // posix_spawn needs non-const char pointers, so argv points into these local strings.
  char* argv[] = {bin.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (tmp.Path() / "..out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The restore comes before the ASSERT, so a failed spawn cannot leave TMPDIR changed for later
  // tests.
  if (was)
    ::setenv("TMPDIR", previous.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_EQ(rc, 0);

  // The demo makes its directory in $TMPDIR; it is under way once the programmer's socket is there.
  auto workspaces = [&] {
    // Lists the entries of `tmp` whose names start with "nurva-demo-". The output file "..out" is
    // not among them.
    std::vector<std::filesystem::path> r;
    for (const auto& e : std::filesystem::directory_iterator(tmp.Path()))
      if (e.path().filename().string().rfind("nurva-demo-", 0) == 0) r.push_back(e.path());
    return r;
  };
  bool running = false;
  // Checks for up to 500 rounds of 10 ms. The demo counts as running once any workspace holds
  // bus/nurva-demo-00.
  for (int i = 0; i < 500 && !running; ++i) {
    for (const auto& w : workspaces()) running = running || std::filesystem::exists(w / "bus" / "nurva-demo-00");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running) << "no demo workspace in $TMPDIR";
  // A fixed pause, so the signal arrives during discovery rather than just after the socket
  // appears.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into discovery
  ::kill(pid, GetParam());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The test expects 128 plus the signal, e.g. 130 for SIGINT (2). ExitStatus gives the same value
  // whether the demo died by the signal or exited with that code.
  EXPECT_EQ(ExitStatus(status), 128 + GetParam()) << ReadFile(tmp.Path() / "..out");
  // After the signal, no workspace may remain, and the demo must have reported the removal.
  EXPECT_TRUE(workspaces().empty()) << ReadFile(tmp.Path() / "..out");
  EXPECT_TRUE(Has(ReadFile(tmp.Path() / "..out"), "removed")) << ReadFile(tmp.Path() / "..out");
}

INSTANTIATE_TEST_SUITE_P(Signals, DemoSignalTest, ::testing::Values(SIGINT, SIGTERM));

// The demo sets up its own workspace and simulator, so no programmer is served on the fixture's
// bus; it finds exactly one.
TEST_F(CliTest, Demo) {
  Ran r = Nurva({"demo", "--json"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  json j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["found"], 1);
  std::vector<std::string> steps;
  for (const auto& s : j["steps"]) {
    steps.push_back(s["step"]);
    EXPECT_EQ(s["ok"], true) << s.dump();
  }
  // The check family's steps open the demo and the release ends it; the families' steps in
  // between are checked by their own tests.
  const std::vector<std::string> first = {"serial numbers", "programmer check", "init channel", "check device",
                                          "target voltage", "low fuse"};
  // At least one step must follow the six checked, so "release target" cannot be one of them.
  ASSERT_GE(steps.size(), first.size() + 1);
  // The three-iterator std::equal compares only the first six steps.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), steps.begin())) << j["steps"].dump();
  EXPECT_EQ(steps.back(), "release target");
  // The fields of the single commands: voltage, fuse, download, files, state.
  EXPECT_EQ(j["volt"], 330);
  EXPECT_DOUBLE_EQ(j["volts"].get<double>(), 3.3);
  EXPECT_EQ(j["fuse"], 0x62);
  EXPECT_EQ(j["selector"], "l");
  EXPECT_EQ(j["open"], "DEMO2.PACK");
  EXPECT_TRUE(j["files"].is_array());
  for (const char* f : {"file", "bytes", "blocks", "seconds", "bytesPerSecond"})
    EXPECT_TRUE(j["download"].contains(f)) << f << ": " << j["download"].dump();
  // The workspace named in the JSON must be gone once the demo has exited.
  EXPECT_FALSE(std::filesystem::exists(j["workspace"].get<std::string>())) << "temporary directory left behind";

  Ran text = Nurva({"demo"});
  EXPECT_EQ(text.exit, 0);
  // Each text step carries a "[k/N]" counter. The text between the '[' before "] release target"
  // and that bracket is, e.g., "12/12", and equal halves show that release target was the last
  // step.
  const size_t last = text.out.find("] release target");
  ASSERT_NE(last, std::string::npos) << text.out;
  const size_t open = text.out.rfind('[', last);
  const std::string count = text.out.substr(open + 1, last - open - 1);  // "N/N": the last of the steps
  EXPECT_EQ(count.substr(0, count.find('/')), count.substr(count.find('/') + 1)) << text.out;
  EXPECT_TRUE(Has(text.out, "TESK at Port")) << text.out;
  EXPECT_TRUE(Has(text.out, "fuse 'l' = 0x62")) << text.out;

  Ran fault = Nurva({"demo", "--fault", "power-down", "--json"});
  EXPECT_EQ(fault.exit, 1);
  json f = fault.Json();
  EXPECT_EQ(f["ok"], false);
  // Step index 3 is "check device" in the order checked above; with power-down it fails with
  // PwrDownErr, and the exit is 1.
  EXPECT_EQ(f["steps"][3]["code"], "PwrDownErr");
}

}  // namespace

namespace {

// nurva-sim runs as a program of its own. --count 2 from serial 0A0B0C01, plus one --programmer
// with the card=missing fault, gives three sockets. The faulted programmer's check answers res 42
// instead of 39.
TEST(SimProgram, ServesUntilTerminatedAndNurvaListsIt) {
  TestBus bus;
  TempDir tmp;
  const auto log = tmp.Path() / "sim.log";
  SimProcess sim({"--card", (tmp.Path() / "cards").string(), "--count", "2", "--serial", "0A0B0C01", "--sample",
                  "--programmer", "serial=0000FFFF,model=pr,fault=card=missing"},
                 log);
  // Waits up to 5 s for each socket file; a missing one fails with the simulator's log so far.
  for (const char* s : {"nurva-sim-00", "nurva-sim-01", "nurva-sim-02"})
    ASSERT_TRUE(WaitFor(std::filesystem::path(bus.Dir()) / s, 5000)) << s << "\n" << ReadFile(log);
  // A fixed pause after the socket files appear, before nurva probes them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Ran list = Nurva({"--json", "list"});
  ASSERT_EQ(list.exit, 0) << list.out << list.err;
  json j = json::parse(list.out);
  ASSERT_EQ(j["programmers"].size(), 3u);
  const std::pair<const char*, int> want[] = {{"0A0B0C01", 39}, {"0A0B0C02", 39}, {"0000FFFF", 42}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(j["programmers"][i]["serial"], want[i].first);
    EXPECT_EQ(j["programmers"][i]["check"]["res"], want[i].second);
  }
  // Each card is a directory of its own, holding the sample project.
  for (const char* serial : {"0A0B0C01", "0A0B0C02", "0000FFFF"})
    EXPECT_TRUE(std::filesystem::exists(tmp.Path() / "cards" / serial / sim::kSampleFile)) << serial;

  // SIGTERM ends the simulator with exit 0. Its socket files are removed, and its log names the
  // signal.
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(bus.Dir()) / "nurva-sim-00"));
  const std::string out = ReadFile(log);
  EXPECT_TRUE(Has(out, "serving nurva-sim-02: NURVA P/R serial 0000FFFF")) << out;
  EXPECT_TRUE(Has(out, "SIGTERM")) << out;
}

// With -v the simulator logs each request it receives (<-) and each reply it sends (->). --voltage
// 5 shows up in nurva as volt 500.
TEST(SimProgram, VerboseShowsTheTraffic) {
  TestBus bus;
  TempDir tmp;
  const auto log = tmp.Path() / "sim.log";
  SimProcess sim({"-v", "--card", (tmp.Path() / "card").string(), "--sample", "--voltage", "5"}, log);
  ASSERT_TRUE(WaitFor(std::filesystem::path(bus.Dir()) / "nurva-sim-00", 5000)) << ReadFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Ran v = Nurva({"--json", "voltage"});
  EXPECT_EQ(v.exit, 0) << v.out << v.err;
  EXPECT_EQ(json::parse(v.out)["volt"], 500);
  // SIGINT, like SIGTERM, ends the simulator with exit 0.
  EXPECT_EQ(sim.Stop(SIGINT), 0);
  const std::string out = ReadFile(log);
  EXPECT_TRUE(Has(out, "<- 00 49   'I' identify")) << out;
  EXPECT_TRUE(Has(out, "'T' target voltage")) << out;
  EXPECT_TRUE(Has(out, "-> F4 01")) << out;
}

TEST(SimProgram, PrintsItsVersion) {
  Ran v = Program(NURVA_SIM_BIN, {"--version"});
  EXPECT_EQ(v.exit, 0) << v.err;
  EXPECT_TRUE(Has(v.out, "nurva-sim " NURVA_EXPECTED_VERSION)) << v.out;
}

// mkproj builds a pack from an Intel HEX file, and info reads it back. The HEX holds one data
// record of three bytes at address 0x0010 and then the end-of-file record, hence base 0x10 and
// size 3.
TEST(SimProgram, BuildsAndShowsProjects) {
  TempDir tmp;
  const auto hex = tmp.Path() / "app.hex";
  std::ofstream(hex) << ":03001000010203E7\n:00000001FF\n";
  const auto out = tmp.Path() / "app.pack";
  Ran mk = Program(NURVA_SIM_BIN, {"mkproj", "-o", out.string(), "--device", "ATmega328P", "--flash", hex.string(),
                                   "--fuse", "low=E2", "--lock", "FC", "--name", "app", "--quantity", "5"});
  ASSERT_EQ(mk.exit, 0) << mk.out << mk.err;
  Ran info = Program(NURVA_SIM_BIN, {"info", out.string(), "--json"});
  ASSERT_EQ(info.exit, 0) << info.err;
  json j = json::parse(info.out);
  EXPECT_EQ(j["name"], "app");
  EXPECT_EQ(j["signature"], "1E950F");
  EXPECT_EQ(j["images"]["flash"]["base"], 0x10);
  EXPECT_EQ(j["images"]["flash"]["size"], 3);
  EXPECT_EQ(j["fuses"]["0"], "E2");
  EXPECT_EQ(j["lockBits"], "FC");
  EXPECT_EQ(j["protection"]["quantity"], 5);

  // Each bad invocation is paired with the exit status expected for it.
  const std::pair<std::vector<std::string>, int> bad[] = {
      {{"mkproj", "-o", (tmp.Path() / "x.pack").string(), "--device", "Z80"}, 1},
      {{"mkproj", "-o", (tmp.Path() / "x.pack").string(), "--interface", "USB"}, 2},
      {{"mkproj", "--device", "ATtiny10"}, 2},
      {{"info", hex.string()}, 1},
      {{"--fault", "melt"}, 2},
  };
  for (const auto& [args, exit] : bad) {
    // The trace names the subcommand and the last argument of the failing case.
    SCOPED_TRACE(args[0] + " " + args.back());
    EXPECT_EQ(Program(NURVA_SIM_BIN, args).exit, exit);
  }
  // None of the failing mkproj runs may leave x.pack behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "x.pack"));

  // A HEX file cut short builds no project.
  const auto cut = tmp.Path() / "cut.hex";
  // The data record alone, with no end-of-file record after it.
  std::ofstream(cut) << ":03001000010203E7\n";
  Ran mkCut = Program(NURVA_SIM_BIN, {"mkproj", "-o", (tmp.Path() / "x.pack").string(), "--device", "ATmega328P",
                                      "--flash", cut.string()});
  EXPECT_NE(mkCut.exit, 0);
  // The message names the line at which the file ended.
  EXPECT_TRUE(Has(mkCut.err, "line 1: the file ends without its end-of-file record")) << mkCut.err;
  // The cut-short build must not leave x.pack behind either.
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "x.pack"));
}

}  // namespace
