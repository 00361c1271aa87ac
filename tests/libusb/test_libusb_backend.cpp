// The library's exports over the libusb backend, down to usbfs requests, against
// programmers emulated with umockdev and served by the virtual programmer's firmware model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/NURVA_DLL.h"
#include "tests/sim/E2eFixture.h"
#include "tests/sim/SimHarness.h"
#include "tools/sim/Sample.h"
#include "tools/usbfs/EmulatedProgrammer.h"

using namespace nurva;
using namespace nurva::test;
using Clock = std::chrono::steady_clock;

namespace {

// pid.codes' test ids: no product answers to them.
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr uint16_t kForeignPid = 0x0002;
constexpr char kIds[] = "1209:0001";

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Follows the job, less a leading 1: a poll before the first status.
std::vector<int32_t> FollowFromFirstStatus(Answer& last) {
  std::vector<int32_t> seen = Follow(last);
  if (!seen.empty() && seen.front() == 1) seen.erase(seen.begin());
  return seen;
}

#if defined(__SANITIZE_THREAD__)
// umockdev's testbed worker and glib lock with futexes TSan does not see (neither library
// is instrumented): races reported inside them are theirs, not the library's. Nothing of
// the library or libusb is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so.0\n"
         "race:libglib-2.0.so.0\n";
}
#endif

// Under umockdev's preload before any test runs.
[[gnu::constructor]] void UnderUmockdev(int argc, char** argv) { usbfs::RunUnderUmockdev(argc, argv); }

using usbfs::EmulatedProgrammer;

class LibusbEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!usbfs::Emulating()) GTEST_SKIP() << "umockdev-wrapper is not installed (Debian package umockdev)";
    ::setenv("LC_ALL", "C", 1);
    ::unsetenv("NURVA_VUSB_DIR");
    ::setenv("NURVA_USB_IDS", kIds, 1);
    bed = std::make_unique<usbfs::Testbed>();
  }
  void TearDown() override {
    // The library lets go of the emulated devices before they go.
    ::setenv("NURVA_USB_IDS", "", 1);
    AbortAll();
    progs.clear();
    silent.reset();
    bed.reset();
  }
  EmulatedProgrammer& Programmer(int port, uint32_t serial, bool claimedElsewhere = false) {
    sim::ProgrammerConfig cfg = SampleConfig(cards.Path() / ("card" + std::to_string(port)), serial);
    progs.push_back(std::make_unique<EmulatedProgrammer>(*bed, port, kVid, kPid, cfg, claimedElsewhere));
    return *progs.back();
  }
  static std::pair<int32_t, std::string> Ids() {
    int32_t count = -1;
    char text[NURVA_TEXT_BUFFER_SIZE] = "#";
    GetProgIDs(&count, text);
    return {count, text};
  }

  TempDir cards;
  std::unique_ptr<usbfs::Testbed> bed;
  std::vector<std::unique_ptr<EmulatedProgrammer>> progs;
  std::unique_ptr<usbfs::UsbfsDevice> silent;
};

TEST_F(LibusbEndToEnd, DiscoveryListsTheConfiguredIdsInPortOrderAndResetsASilentDevice) {
  Programmer(4, 0x0000ABCD);
  Programmer(1, 0x12345678);
  Programmer(2, 0x0BADF00D, /*claimedElsewhere=*/true);  // held by another program: does not open
  bed->Add({3, kVid, kForeignPid, true}, nullptr);        // another product: never opened
  silent = std::make_unique<usbfs::UsbfsDevice>();          // the right ids, never answers
  bed->Add({5, kVid, kPid, true}, silent.get());

  AbortAll();
  EXPECT_EQ(Ids(), (std::pair<int32_t, std::string>{2, "12345678\r\n0000ABCD"}));
  EXPECT_EQ(Call(CheckProgrammer, 1).text, "TESK at Port 0000ABCD");
  EXPECT_TRUE(progs[2]->Dev().Claims().empty());

  // The silent device was probed: it gets the vendor request after each identification
  // without an answer.
  const auto controls = silent->Controls();
  ASSERT_FALSE(controls.empty());
  const usbfs::ControlSetup c = controls.front();
  EXPECT_EQ(c.requestType, 0x40) << "host to device, vendor, device";
  EXPECT_EQ(c.request, 1);
  EXPECT_EQ(c.value, 0);
  EXPECT_EQ(c.index, 0);
  EXPECT_EQ(c.length, 0);

  ::setenv("NURVA_USB_IDS", "", 1);
  AbortAll();
  EXPECT_EQ(Ids().first, 0) << "without ids nothing is listed";
}

TEST_F(LibusbEndToEnd, TheConfigurationReachesTheDevice) {
  EmulatedProgrammer& p = Programmer(1, 0x12345678);
  AbortAll();
  ASSERT_EQ(Ids().first, 1);
  EXPECT_EQ(p.Dev().Configurations(), std::vector<int>{1}) << "configuration index 0 is configuration 1";
  EXPECT_EQ(p.Dev().Claims(), std::vector<int>{0}) << "interface 0, claimed once for the device and its pipes";
  EXPECT_TRUE(p.Dev().Controls().empty()) << "a programmer that answers gets no vendor request";
}

TEST_F(LibusbEndToEnd, AWholeJob) {
  EmulatedProgrammer& p = Programmer(1, 0x12345678);
  p.Fw().With([](sim::State& st) { st.jobSpeed = 20; });
  AbortAll();
  ASSERT_EQ(Call(CheckProgrammer, 0).res, NURVA_RES_MMCok);

  sim::Project project = sim::MakeSampleProject();
  project.name = "fresh";
  const auto bytes = project.Serialize();
  const std::string path = (cards.Path() / "Fresh.pack").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(Call([&](int32_t ch, int32_t* r, char* t) { DownloadFile(ch, path.c_str(), r, t); }).text, "ok");
  EXPECT_EQ(sim::Card(cards.Path() / "card1").Read("Fresh.PACK"), bytes);
  EXPECT_EQ(Call([](int32_t ch, int32_t* r, char* t) { OpenAfile(ch, "fresh.pack", r, t); }).text, "file open");

  ASSERT_EQ(Call(ProgDevice).text, "programming");
  Answer last;
  EXPECT_EQ(FollowFromFirstStatus(last), (std::vector<int32_t>{15, 21, 22, 2})) << "erase Chip, prog Flash, prog EEprom, done";
  EXPECT_EQ(last.text, "operation successful");
  ASSERT_EQ(Call(VerifyDevice).text, "verifying");
  std::vector<int32_t> seen = FollowFromFirstStatus(last);
  EXPECT_EQ(last.res, 2);
  EXPECT_NE(std::find(seen.begin(), seen.end(), 24), seen.end()) << "verify Flash";

  ASSERT_TRUE(project.flash && project.flash->data.size() >= 256);
  std::vector<uint8_t> back(256, 0);
  const uint32_t at = project.flash->base;
  Answer rb = Call(ReadBackChipF, 0, back.data(), static_cast<int32_t>(at));
  EXPECT_EQ(rb.text, "resOK");
  EXPECT_TRUE(std::equal(back.begin(), back.end(), project.flash->data.begin())) << "the programmed image comes back";
}

TEST_F(LibusbEndToEnd, AnUnplugInTheMiddleOfAReadBackEndsTheCallAndTheLink) {
  EmulatedProgrammer& p = Programmer(1, 0x12345678);
  AbortAll();
  ASSERT_EQ(Call(CheckProgrammer, 0).res, NURVA_RES_MMCok);
  p.Fw().With([](sim::State& st) { st.faults.dataStops = 0; });  // the block never comes: the read waits for it

  std::vector<uint8_t> back(256, 0);
  auto call = std::async(std::launch::async, [&] { return Call(ReadBackChipF, 0, back.data(), 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "the read back is waiting";
  EXPECT_GE(p.Dev().PendingReads(), 1u) << "a bulk read is in flight";
  const auto unplugged = Clock::now();
  p.Dev().Unplug();
  bed->Remove(p.Sysfs());
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call ends within its bound";
  const double ms = MsSince(unplugged);
  Answer rb = call.get();
  EXPECT_NE(rb.text, "resOK");
  EXPECT_LT(ms, 5000);
  // As on the other backends: the link is gone, the programmer is not found.
  Answer check = Call(CheckProgrammer, 0);
  EXPECT_EQ(check.res, NURVA_RES_MMCnoProg);
  EXPECT_EQ(check.text, "programmer not found! at Port 12345678");
  int32_t mv = 0;
  Answer volts = Call([&](int32_t ch, int32_t* r, char* t) { GetTargVolt(ch, &mv, r, t); });
  EXPECT_EQ(volts.res, NURVA_RES_noProg);
  EXPECT_EQ(volts.text, "TESK not found");
}

#ifdef NURVA_CLI
// The command-line host in a process of its own: umockdev's preload and testbed reach it
// through the environment it inherits, so it sees the same emulated devices.
TEST_F(LibusbEndToEnd, NurvaListShowsTheEmulatedProgrammers) {
  Programmer(2, 0x0000ABCD);
  Programmer(1, 0x12345678);
  std::string command = NURVA_CLI " list --json 2>&1";
#if defined(__SANITIZE_THREAD__)
  // The same suppressions as this program's for the uninstrumented umockdev and glib.
  const auto supp = cards.Path() / "tsan.supp";
  std::ofstream(supp) << __tsan_default_suppressions();
  const char* was = std::getenv("TSAN_OPTIONS");
  command = "TSAN_OPTIONS='" + std::string(was ? was : "") + ":suppressions=" + supp.string() + "' " + command;
#endif
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  const size_t first = out.find("12345678"), second = out.find("0000ABCD");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second) << "port order: " << out;
}
#endif

}  // namespace
