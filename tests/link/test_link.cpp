// The programmer link against a scripted peer on the virtual bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "tests/link/FailingAlloc.h"
#include "tests/support/ScriptedPeer.h"
#include "transport/URecBufMulti.h"

using namespace nurva;
using namespace nurva::test;
using namespace std::chrono_literals;

namespace {

// Opens the protected primitives to the tests.
class Link : public TUSBreader {
 public:
  Link() : TUSBreader(nullptr) {}
  using TUSBreader::FlushTxBlock;
  using TUSBreader::RxPacket;
  using TUSBreader::TxPacket;
  using TUSBreader::TxWord;
};

// Elapsed time truncated to whole milliseconds, which the timing bounds in these tests compare
// against.
long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class LinkTest : public ::testing::Test {
 protected:
  // The peer is made before Connect(0) so that index 0 finds it. Waiting on WaitForInBound keeps a
  // test from delivering packets before the connect has finished with the peer.
  void SetUp() override {
    peer = std::make_unique<ScriptedPeer>(bus, "dev0");
    ASSERT_TRUE(link.Connect(0));
    ASSERT_TRUE(peer->WaitForInBound(2000));
  }
  // Frames the peer received, header included.
  std::vector<Bytes> OutFrames() const {
    std::vector<Bytes> r;
    // Only Out events are frames the link wrote; the log also holds requests such as the
    // configuration and bind calls checked in the Connect test.
    for (const auto& e : peer->Log())
      if (e.kind == Event::Kind::Out) r.push_back(e.bytes);
    return r;
  }
  // Sends `pkts` from the peer and gives the link time to queue them.
  void Deliver(std::vector<Pkt> pkts) {
    peer->Push(std::move(pkts));
    // Tests that expect a receive to return within 50 ms rely on this pause having let the packets
    // be queued first.
    std::this_thread::sleep_for(100ms);
  }

  // Members are destroyed in reverse order, so the link goes first, then the peer it talks to,
  // then the bus both use.
  TestBus bus;
  std::unique_ptr<ScriptedPeer> peer;
  Link link;
};

}  // namespace

TEST_F(LinkTest, SendPrimitivesFrameExactly) {
  struct Case {
    const char* what;
    std::function<bool(Link&)> send;
    std::vector<Bytes> frames;
  };
  TString64 empty{};
  TString64 ab{};
  ab.Assign("AB");
  // Every frame starts with a two-byte little-endian payload length. TxCmd sends the command type
  // (CTRL 0, TESK 2, DEB 3) and then the character, so TxWord(0x1234) gives 34 12. TxString sends
  // two frames: a word holding len+1, then the length byte and the characters, so "AB" gives the
  // word 3 and then 02 41 42.
  const Case cases[] = {
      {"TxCmd CTRL I", [](Link& l) { return l.TxCmd(TCmdTyp::CTRLcmd, 'I'); }, {{0x02, 0x00, 0x00, 0x49}}},
      {"TxCmd TESK Q", [](Link& l) { return l.TxCmd(TCmdTyp::TESKcmd, 'Q'); }, {{0x02, 0x00, 0x02, 0x51}}},
      {"TxCmd DEB x", [](Link& l) { return l.TxCmd(TCmdTyp::DEBcmd, 'x'); }, {{0x02, 0x00, 0x03, 'x'}}},
      {"TxChar", [](Link& l) { return l.TxChar('c'); }, {{0x01, 0x00, 'c'}}},
      {"TxByte", [](Link& l) { return l.TxByte(0xE2); }, {{0x01, 0x00, 0xE2}}},
      {"TxWord", [](Link& l) { return l.TxWord(0x1234); }, {{0x02, 0x00, 0x34, 0x12}}},
      {"TxLongWord -1", [](Link& l) { return l.TxLongWord(-1); }, {{0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}},
      {"TxLongWord", [](Link& l) { return l.TxLongWord(0x01020304); }, {{0x04, 0x00, 0x04, 0x03, 0x02, 0x01}}},
      {"TxString empty", [&](Link& l) { return l.TxString(empty); }, {{0x02, 0x00, 0x01, 0x00}, {0x01, 0x00, 0x00}}},
      {"TxString AB",
       [&](Link& l) { return l.TxString(ab); },
       {{0x02, 0x00, 0x03, 0x00}, {0x03, 0x00, 0x02, 0x41, 0x42}}},
      {"FlushTxBlock",
       [](Link& l) {
         // FlushTxBlock sends the FTxCount staged bytes as one frame and resets the count, which
         // is what the lambda returns.
         l.FTxBlock[0] = 0xAA;
         l.FTxBlock[1] = 0xBB;
         l.FTxCount = 2;
         l.FlushTxBlock();
         return l.FTxCount == 0;
       },
       {{0x02, 0x00, 0xAA, 0xBB}}},
  };
  for (const auto& c : cases) {
    // The log is cleared for each case, so a comparison only sees that case's frames.
    peer->ClearLog();
    ASSERT_TRUE(c.send(link)) << c.what;
    ASSERT_TRUE(peer->WaitForOut(peer->OutCount(), 500));
    // The short pause gives a case's further frames, such as TxString's second one, time to be
    // logged.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(OutFrames(), c.frames) << c.what;
  }
}

TEST_F(LinkTest, StringLongerThanItsCapacityIsSentCut) {
  TString64 s;
  // The memset also overwrites the length byte, which the next line then sets to a length past the
  // capacity.
  std::memset(&s, 'z', sizeof s);
  s.len = 90;  // corrupt length byte
  ASSERT_TRUE(link.TxString(s));
  std::this_thread::sleep_for(50ms);
  auto frames = OutFrames();
  ASSERT_EQ(frames.size(), 2u);
  // The word is 65 (one length byte plus the 64 characters the string holds) and not 91, and the
  // length byte sent is cut to 64.
  EXPECT_EQ(frames[0], (Bytes{0x02, 0x00, 65, 0x00}));
  ASSERT_EQ(frames[1].size(), 2u + 65u);
  EXPECT_EQ(frames[1][2], 64);
}

TEST_F(LinkTest, EmptyPacketIsNotSentAndAClosedLinkSendsNothing) {
  // A zero-length packet counts as sent, yet the empty log at the end shows that no frame went out
  // for it.
  EXPECT_TRUE(link.TxPacket(nullptr, 0));
  uint8_t big[600] = {};
  EXPECT_FALSE(link.TxPacket(big, 520)) << "more than a frame holds";
  link.Disconnect();
  EXPECT_FALSE(link.TxChar('x'));
  std::this_thread::sleep_for(50ms);
  // The log covers the whole test, so this also shows that neither the empty nor the oversized
  // packet produced a frame.
  EXPECT_TRUE(OutFrames().empty());
}

TEST_F(LinkTest, EmptyQueueTimesOutWithNakAndALatePacketWaitsForTheNextReceive) {
  char ch = 0;
  auto t0 = Clock::now();
  // No limit was set, so this waits the default of about two seconds, then writes kNAK into ch and
  // sets stopped.
  EXPECT_FALSE(link.RxChar(ch));
  long ms = MsSince(t0);
  EXPECT_EQ(ch, kNAK);
  EXPECT_TRUE(link.stopped);
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, 3000);

  Deliver({Pkt({'k'})});
  t0 = Clock::now();
  // The packet that arrived after the timeout was not lost: the next receive returns it at once
  // and clears stopped.
  EXPECT_TRUE(link.RxChar(ch));
  EXPECT_LT(MsSince(t0), 50);
  EXPECT_EQ(ch, 'k');
  EXPECT_FALSE(link.stopped);
}

TEST_F(LinkTest, QueuedPacketReturnsAtOnceWhateverTheLimit) {
  // The 50 ms limit is raised to 60000 only after the packet was queued. A fast return then shows
  // that a stored packet does not wait for the limit.
  link.SetRXTimeOut(50);
  Deliver({Pkt({'a'})});
  link.SetRXTimeOut(60000);
  char ch;
  auto t0 = Clock::now();
  EXPECT_TRUE(link.RxChar(ch));
  EXPECT_LT(MsSince(t0), 50);
  EXPECT_EQ(ch, 'a');
}

TEST_F(LinkTest, ReceiveWaitsOnlyItsOwnLimit) {
  link.SetRXTimeOut(50);
  char ch;
  auto t0 = Clock::now();
  // With nothing queued, the receive returns false after about its 50 ms limit rather than after
  // the default.
  EXPECT_FALSE(link.RxChar(ch));
  long ms = MsSince(t0);
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 1000);
}

TEST_F(LinkTest, ReplyArrivingDuringTheWaitWakesTheReader) {
  // The trigger matches the TESK command type byte followed by 'G', and the reply comes 200 ms
  // later. The receive must wake when it arrives, not at the end of its limit.
  peer->On({0x02, 'G'}).Send({Pkt({0x04}).After(200)});
  link.TxCmd(TCmdTyp::TESKcmd, 'G');
  char ch;
  auto t0 = Clock::now();
  EXPECT_TRUE(link.RxChar(ch));
  long ms = MsSince(t0);
  EXPECT_EQ(ch, 4);
  EXPECT_GE(ms, 150);
  EXPECT_LT(ms, 1000);
}

TEST_F(LinkTest, PacketThatCouldNotBeStoredDoesNotEndAWaitEarlyOrHoldItForever) {
  // A 77-byte reply whose copy in the receive queue fails. Armed before the peer takes
  // the reply, so that it cannot arrive first: the peer's copy for its schedule and the
  // one for its log are the first two allocations of that size, the queue's the third.
  std::vector<Pkt> reply{Pkt(Bytes(77, 0x42)).After(100)};
  // The armed size is the whole transfer: the 2-byte header plus 77 payload bytes, which is 79.
  constexpr size_t kTransfer = 2 + 77;
  FailAllocation(kTransfer, 3);
  peer->Push(std::move(reply));
  link.SetRXTimeOut(400);
  const auto t0 = Clock::now();
  // The receive runs on its own thread so that one that never returns shows up as a failed
  // five-second wait instead of a hung test.
  auto wait = std::async(std::launch::async, [&] {
    uint8_t b[100];
    uint16_t size = sizeof b;
    return link.RxPacket(b, size);
  });
  if (wait.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the receive wait went on past its limit";
    peer->Push({Pkt({'x'})});  // a packet that is stored ends it
  }
  EXPECT_FALSE(wait.get()) << "nothing was stored, so nothing was received";
  const long ms = MsSince(t0);
  // Exactly one allocation failed, so the armed copy was reached.
  EXPECT_EQ(AllocationsFailed(), 1);
  // The wait lasted about its 400 ms limit instead of ending when the unstored packet came in at
  // about 100 ms.
  EXPECT_GE(ms, 350);
  EXPECT_LT(ms, 2500);

  // The link goes on receiving.
  link.SetRXTimeOut(kDefaultRxTimeOutMs);
  Deliver({Pkt({'k'})});
  char ch;
  EXPECT_TRUE(link.RxChar(ch));
  EXPECT_EQ(ch, 'k');
}

TEST_F(LinkTest, TransfersOfTwoBytesOrLessAreDropped) {
  // The one- and two-byte transfers are dropped. The third one's 0xEE 0xEE header is not a valid
  // length, but it is skipped and 'z' is read.
  Deliver({Pkt::Raw({0x01}), Pkt::Raw({0x01, 0x00}), Pkt::Raw({0xEE, 0xEE, 'z'})});
  link.SetRXTimeOut(100);
  char ch;
  ASSERT_TRUE(link.RxChar(ch));
  EXPECT_EQ(ch, 'z') << "the header is skipped without being checked";
  // Nothing else was queued, so this times out after 100 ms.
  EXPECT_FALSE(link.RxChar(ch));
}

TEST_F(LinkTest, ReceivePrimitivesTakeWhatFitsTheirCapacity) {
  link.SetRXTimeOut(300);
  uint16_t w = 0xABCD;
  Deliver({Pkt({0x11})});
  EXPECT_FALSE(link.RxWord(w)) << "a 1-byte payload is no word";
  // 0xABCD keeps its high byte 0xAB, and the single payload byte 0x11 replaces the low one.
  EXPECT_EQ(w, 0xAB11) << "only the low byte is written";
  Deliver({Pkt({0x34, 0x12, 0x99})});
  // The first two bytes form the little-endian word 0x1234, and the extra 0x99 is dropped.
  EXPECT_TRUE(link.RxWord(w));
  EXPECT_EQ(w, 0x1234);

  uint8_t block[64];
  Deliver({Pkt(Bytes(41, 7))});
  // count goes in as the block's capacity and comes back as the bytes taken: 41 for a 41-byte
  // payload, 30 for a 30-byte one.
  uint16_t count = 41;
  EXPECT_TRUE(link.RxBlock(block, count));
  EXPECT_EQ(count, 41);
  Deliver({Pkt(Bytes(30, 7))});
  count = 41;
  EXPECT_TRUE(link.RxBlock(block, count));
  EXPECT_EQ(count, 30);
}

TEST_F(LinkTest, ReceivedStringKeepsItsFirst65BytesAndAnHonestLength) {
  link.SetRXTimeOut(300);
  Bytes payload(100, 'q');
  payload[0] = 99;  // claims more characters than a string holds
  Deliver({Pkt(payload)});
  TString64 st;
  ASSERT_TRUE(link.RxString(st));
  // The claimed 99 is cut to the 64-character capacity, and only the first 64 characters after the
  // length byte are kept.
  EXPECT_EQ(st.len, 64);
  EXPECT_EQ(st.View(), std::string(64, 'q'));

  Deliver({Pkt({3, 'a', 'b'})});  // length 3, only 2 characters came
  ASSERT_TRUE(link.RxString(st));
  EXPECT_EQ(st.len, 3);
  // The length stays 3 although only two characters came, and the third character reads as zero.
  EXPECT_EQ(std::string(st.chars, 3), std::string("ab\0", 3));
}

TEST_F(LinkTest, FlushDropsEverythingThatCameBefore) {
  Deliver({Pkt({'1'}), Pkt({'2'}), Pkt({'3'})});
  link.FlushBuffer();
  peer->On({0x02, 'G'}).Send({Pkt({'r'}).After(50)});
  link.TxCmd(TCmdTyp::TESKcmd, 'G');
  char ch;
  // The three flushed packets are gone, so RxChar waits for the reply sent 50 ms after the command
  // instead of returning '1'.
  EXPECT_TRUE(link.RxChar(ch));
  EXPECT_EQ(ch, 'r') << "the reply is waited for, not read as missing";
}

TEST(LinkSerial, EightCapitalHexDigitsOrNothing) {
  struct Case {
    uint32_t sn;
    const char* text;
  };
  // Zero gives an empty string; any other value gives eight upper-case, zero-padded hex digits.
  // For example 305419896 is 0x12345678 and 11259375 is 0xABCDEF, shown as 00ABCDEF.
  for (Case c : {Case{0, ""}, Case{0x1A2B, "00001A2B"}, Case{305419896, "12345678"}, Case{0x8000ABCD, "8000ABCD"},
                 Case{11259375, "00ABCDEF"}}) {
    // A link that was never connected is enough, since only FDeviceRec.SerNum is read.
    Link l;
    l.FDeviceRec.SerNum = c.sn;
    EXPECT_EQ(l.GetSerNum(), c.text);
  }
}

TEST_F(LinkTest, ConnectSetsUpTheDeviceAndBothPipes) {
  using namespace nurva::usbio;
  auto codes = peer->RequestCodes();
  // Device: driver info, configuration. IN pipe: driver info, bind. OUT pipe: the same.
  const std::vector<uint32_t> expected = {IOCTL_USBIO_GET_DRIVER_INFO, IOCTL_USBIO_SET_CONFIGURATION,
                                          IOCTL_USBIO_GET_DRIVER_INFO, IOCTL_USBIO_BIND_PIPE,
                                          IOCTL_USBIO_GET_DRIVER_INFO, IOCTL_USBIO_BIND_PIPE};
  EXPECT_EQ(codes, expected);
  std::vector<Bytes> binds;
  for (const auto& e : peer->Log()) {
    if (e.code == IOCTL_USBIO_SET_CONFIGURATION) {
      ASSERT_EQ(e.bytes.size(), 260u);
      USBIO_SET_CONFIGURATION conf;
      std::memcpy(&conf, e.bytes.data(), sizeof conf);
      EXPECT_EQ(conf.ConfigurationIndex, 0);
      EXPECT_EQ(conf.NbOfInterfaces, 1);
      // The configuration asks for index 0 with one interface whose largest transfer is 512 bytes,
      // the same limit the largest-transfer test meets.
      EXPECT_EQ(conf.InterfaceList[0].MaximumTransferSize, 512u);
    }
    if (e.code == IOCTL_USBIO_BIND_PIPE) binds.push_back(e.bytes);
  }
  // By the USB endpoint address convention, 0x81 is IN endpoint 1 and 0x01 is OUT endpoint 1,
  // bound in that order.
  EXPECT_EQ(binds, (std::vector<Bytes>{{0x81}, {0x01}}));
  EXPECT_EQ(link.Fres, TPrgResult::progFound);
  EXPECT_EQ(link.OpMode, TOpMode::opIdle);
}

TEST_F(LinkTest, ConnectTwiceLeavesTheLinkDisconnected) {
  // The link is already connected from SetUp. A Connect while busy fails, and it also disconnects,
  // resets Fres to noProg and clears busy.
  link.busy = true;
  EXPECT_FALSE(link.Connect(0));
  EXPECT_FALSE(link.Connected());
  EXPECT_EQ(link.Fres, TPrgResult::noProg);
  EXPECT_FALSE(link.busy);
  EXPECT_TRUE(link.Connect(0)) << "and it can connect again";
}

TEST(LinkConnect, MissingDeviceFailsWithNoSuchDevice) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  Link link;
  // Only dev0 exists on the bus, so index 1 fails with the no-such-device status.
  EXPECT_FALSE(link.Connect(1));
  EXPECT_EQ(link.Fres, TPrgResult::noProg);
  EXPECT_EQ(link.Status(), usbio::USBIO_ERR_NO_SUCH_DEVICE);
  EXPECT_FALSE(link.Connected());
}

#ifndef _WIN32
TEST(LinkConnect, DeviceAnotherProcessHoldsIsNotOpened) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  // What another process's link holds: an flock on the device's lock file.
  const std::string lockPath = bus.Dir() + "/dev0.lock";
  const int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(other, 0);
  // LOCK_NB makes the test's own lock fail at once instead of blocking if the file were already
  // held.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  Link link;
  EXPECT_FALSE(link.Connect(0));
  EXPECT_TRUE(link.InUseElsewhere());
  EXPECT_FALSE(link.Connected());
  EXPECT_EQ(link.Fres, TPrgResult::noProg);
  // The pause gives any request the link might have made time to reach the peer's log.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(peer.Log().empty()) << "the device was opened and asked";

  ::close(other);  // that process ends
  ASSERT_TRUE(link.Connect(0));
  EXPECT_FALSE(link.InUseElsewhere());
  EXPECT_TRUE(std::filesystem::exists(lockPath));
  link.Disconnect();
  // The lock file exists while this link is connected and is removed on Disconnect, since no other
  // process holds it now.
  EXPECT_FALSE(std::filesystem::exists(lockPath)) << "the last holder removes the lock file";
}
#endif

TEST(LinkConnect, FailedBindEndsInDisconnect) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  peer.FailRequest(usbio::IOCTL_USBIO_BIND_PIPE, 0xC000000D);
  Link link;
  EXPECT_FALSE(link.Connect(0));
  // The status of the failed bind reaches Status unchanged.
  EXPECT_EQ(link.Status(), 0xC000000Du);
  EXPECT_FALSE(link.Connected());
  EXPECT_EQ(link.Fres, TPrgResult::noProg);
}

TEST(LinkConnect, FailedConfigurationDoesNotStopTheConnection) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  peer.FailRequest(usbio::IOCTL_USBIO_SET_CONFIGURATION, 0xC0000001);
  Link link;
  // A failed configuration request is ignored, and the connect goes on to bind both pipes.
  EXPECT_TRUE(link.Connect(0));
}

TEST(LinkConnect, DeviceThatNeverAnswersARequestDoesNotHangTheConnect) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  peer.SilenceRequest(usbio::IOCTL_USBIO_GET_DRIVER_INFO);
  Link link;
  auto t0 = Clock::now();
  // A driver-info request that never completes ends the connect in under four seconds with a
  // nonzero status.
  EXPECT_FALSE(link.Connect(0));
  EXPECT_LT(MsSince(t0), 4000);
  EXPECT_NE(link.Status(), 0u);
}

TEST_F(LinkTest, VendorRequestCarriesItsConstantRecord) {
  ASSERT_TRUE(link.SendVendorRequest());
  Bytes rec;
  for (const auto& e : peer->Log())
    if (e.code == usbio::IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST) rec = e.bytes;
  const Bytes expected = {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The record is compared byte for byte; it does not change between calls.
  EXPECT_EQ(rec, expected);
}

TEST_F(LinkTest, UnansweredVendorRequestGivesUpAfterItsLimit) {
  peer->SilenceRequest(usbio::IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST);
  auto t0 = Clock::now();
  EXPECT_FALSE(link.SendVendorRequest());
  long ms = MsSince(t0);
  // The silent request gives up after about two seconds.
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, 3500);
}

TEST_F(LinkTest, WriteThatNeverCompletesIsCancelledAfterItsLimit) {
  peer->Device().StallOut(true);
  uint8_t payload[500];
  std::memset(payload, 0x5A, sizeof payload);
  // Fill the connection until a write stays pending.
  long ms = 0;
  bool failed = false;
  // Writes pile up behind the stalled endpoint until one fails. ms keeps only the last write's
  // time, and that write is the one that waited out its limit.
  for (int i = 0; i < 10000 && !failed; ++i) {
    auto t0 = Clock::now();
    failed = !link.TxPacket(payload, sizeof payload);
    ms = MsSince(t0);
  }
  ASSERT_TRUE(failed);
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, 3500);
  peer->Device().StallOut(false);
  // After the stall ends, a write succeeds again, so the cancelled write left the link working.
  EXPECT_TRUE(link.TxChar('x')) << "the link is still usable";
}

TEST(LinkThread, TerminateOfAnIdleLinkEndsWithinItsPollStep) {
  Link link;
  // The pause lets the link's thread reach its idle loop before Terminate.
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  link.Terminate();
  link.WaitFor();
  EXPECT_LT(MsSince(t0), 200);
}

TEST_F(LinkTest, TerminateOfAConnectedLinkEndsAtOnce) {
  std::this_thread::sleep_for(50ms);  // the loop sits in a pending read
  auto t0 = Clock::now();
  link.Terminate();
  link.WaitFor();
  // The connected loop leaves its pending read at once, so this bound is tighter than the idle
  // one.
  EXPECT_LT(MsSince(t0), 100);
}

TEST(LinkThread, FreeingAConnectedLinkWithoutTerminateIsSafe) {
  TestBus bus;
  ScriptedPeer peer(bus, "dev0");
  for (int i = 0; i < 20; ++i) {
    auto link = std::make_unique<Link>();
    ASSERT_TRUE(link->Connect(0));
    // Packets are still arriving when the link is destroyed without Terminate; the test passes if
    // this neither crashes nor hangs over 20 rounds.
    peer.Push({Pkt({'a'}), Pkt({'b'})});
    link.reset();
  }
}

TEST_F(LinkTest, UnplugUnderARunningReadLeavesTheLinkUsable) {
  std::this_thread::sleep_for(50ms);
  peer->Unplug();
  link.SetRXTimeOut(200);
  char ch;
  // The read running when the device went away ends within the 200 ms limit and leaves kNAK in ch.
  EXPECT_FALSE(link.RxChar(ch));
  EXPECT_EQ(ch, kNAK);
  EXPECT_FALSE(link.TxChar('x')) << "writes to the gone device fail";
  link.Disconnect();
  EXPECT_FALSE(link.Connect(0)) << "the device is no longer listed";
  EXPECT_EQ(link.Status(), usbio::USBIO_ERR_NO_SUCH_DEVICE);
}

TEST_F(LinkTest, ManyPacketsArriveInOrder) {
  std::vector<Pkt> pkts;
  // Each packet carries its own index as its one byte, so any reordering or loss shows at that
  // index.
  for (int i = 0; i < 200; ++i) pkts.push_back(Pkt({static_cast<uint8_t>(i)}));
  peer->Push(pkts);
  for (int i = 0; i < 200; ++i) {
    char ch;
    ASSERT_TRUE(link.RxChar(ch)) << i;
    ASSERT_EQ(static_cast<uint8_t>(ch), i);
  }
}

TEST_F(LinkTest, LargestInTransferIsOnePacket) {
  // 510 bytes is the largest payload: together with its 2-byte header it fills one 512-byte read.
  Bytes payload(510);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  peer->Push({Pkt(payload)});
  uint8_t buf[600];
  uint16_t count = sizeof buf;
  ASSERT_TRUE(link.RxBlock(buf, count));
  EXPECT_EQ(count, 510);
  EXPECT_EQ(Bytes(buf, buf + count), payload);
  // A transfer beyond 512 bytes is cut to what one read takes.
  Bytes tooLong(600, 1);
  // The raw 600-byte transfer is cut to 512 bytes, and after its 2-byte header 510 remain.
  peer->Push({Pkt::Raw(tooLong)});
  count = sizeof buf;
  ASSERT_TRUE(link.RxBlock(buf, count));
  EXPECT_EQ(count, 510);
}
