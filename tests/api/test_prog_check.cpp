// Programmer check and target control, reply by reply.
#include "common/LocaleFacts.h"
#include "tests/api/api_fixture.h"

using namespace nurva;
using namespace nurva::test;

namespace {

// Each test starts with one discovered programmer on channel 0, reached through Link(0) and
// Peer(). Tables call Rescript before every row, so a row's script and send log never carry over
// into the next row.
class ProgCheckTest : public ApiTest {
 protected:
  void SetUp() override { Discover(1); }
  ScriptedPeer& Peer() { return *peers[0]; }
  // Resets the peer's script and log between the cases of a table.
  void Rescript() {
    peers[0].reset();  // its socket goes before the new one takes the name
    peers[0] = std::make_unique<ScriptedPeer>(bus, "dev00");
    // The 0x1000 in this record is the SerNum that the answers print after "Port " as eight hex
    // digits, "00001000".
    peers[0]->Identify(ProgrammerRec(kModelProg, 0x1000));
    // The link is closed and reopened so that it talks to the new peer. ASSERT_TRUE in this void
    // helper returns only from Rescript, so a failed connect is reported and the calling row still
    // runs.
    Link(0).Disconnect();
    ASSERT_TRUE(Link(0).Connect(0));
    // Clearing the log here means that OutPayloads later lists only the packets sent by the call
    // under test.
    Peer().ClearLog();
  }
};

// Replies the peer sends for one case: the payloads, in order.
std::vector<Pkt> Replies(const std::vector<Bytes>& payloads) {
  // Each payload becomes one packet, in order. An empty list scripts no reply at all; the tables
  // use this for a silent programmer.
  std::vector<Pkt> r;
  for (const auto& p : payloads) r.push_back(Pkt(p));
  return r;
}

// A LocaleFacts whose decimal separator is fixed, so voltage text can be checked with '.' and ','
// whatever the machine's locale. It is installed with ReplaceUserLocale and removed before it goes
// out of scope.
class FixedSeparator : public LocaleFacts {
 public:
  explicit FixedSeparator(std::string s) : sep_(std::move(s)) {}
  std::string DecimalSeparator() const override { return sep_; }

 private:
  std::string sep_;
};

}  // namespace

// CheckProgrammer sends 0x02 'G' and reads one byte. The values 1 to 4 pick the four card states,
// with codes 42 to 45. A 0, an unknown byte or no reply at all gives 39 and progFound. Only the
// found state adds the port to the host text, while Link(0).Msg keeps the short form.
TEST_F(ProgCheckTest, CheckProgrammerReportsTheCardState) {
  struct Case {
    std::vector<Bytes> reply;
    int32_t res;
    TPrgResult fres;
    std::string text, msg;
  };
  const Case cases[] = {
      {{{1}}, 42, TPrgResult::MMCnoMedia, "TESK found, no flashcard", "TESK found, no flashcard"},
      {{{2}}, 43, TPrgResult::MMCinitFailed, "TESK found, MMC init failed", "TESK found, MMC init failed"},
      {{{3}}, 44, TPrgResult::MMCresetFailed, "TESK found, MMC reset failed", "TESK found, MMC reset failed"},
      {{{4}}, 45, TPrgResult::MMCcheckFailed, "TESK found, MMC check failed", "TESK found, MMC check failed"},
      {{{0}}, 39, TPrgResult::progFound, "TESK at Port 00001000", "TESK found"},
      {{{'x'}}, 39, TPrgResult::progFound, "TESK at Port 00001000", "TESK found"},
      {{}, 39, TPrgResult::progFound, "TESK at Port 00001000", "TESK found"},  // silence
  };
  for (const auto& c : cases) {
    Rescript();
    Peer().On({0x02, 'G'}).Send(Replies(c.reply));
    Answer a = Call(CheckProgrammer, 0, 99);
    EXPECT_EQ(a.res, c.res) << c.text;
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(Link(0).Fres, c.fres) << c.text;
    EXPECT_EQ(Link(0).Msg, c.msg);
    // Whatever the reply, exactly one request goes out: neither silence nor an unknown byte makes
    // the call ask again.
    EXPECT_EQ(Peer().OutPayloads(), (std::vector<Bytes>{{0x02, 'G'}}));
  }
}

TEST_F(ProgCheckTest, CheckProgrammerOnAClosedLinkSendsNothing) {
  Link(0).Disconnect();
  Answer a = Call(CheckProgrammer, 0, 99);
  EXPECT_EQ(a.res, 46);
  EXPECT_EQ(a.text, "programmer not found! at Port 00001000");
  EXPECT_EQ(Link(0).Msg, "?");
  EXPECT_EQ(Link(0).Fres, TPrgResult::noProg);
  // The port part of the text comes from SerNum. At zero no number is printed, so the text ends at
  // "Port ".
  Link(0).FDeviceRec.SerNum = 0;
  EXPECT_EQ(Call(CheckProgrammer, 0).text, "programmer not found! at Port ");
  EXPECT_EQ(Peer().OutCount(), 0);
}

TEST_F(ProgCheckTest, CheckProgrammerPassesOnlyItsOwnCodesToTheHost) {
  // Behind the export layer, a missing link answers with a code outside the set.
  int32_t code = 99;
  EXPECT_EQ(api::RdrList->CheckProgrammer(7, code), "USB channel 7 closed");
  EXPECT_EQ(code, 3);
  // The exported call on the real channel still answers 39 afterwards, so the failed lookup leaves
  // the list usable.
  Peer().On({0x02, 'G'}).Send({Pkt({0})});
  EXPECT_EQ(Call(CheckProgrammer, 0, 99).res, 39);
}

TEST_F(ProgCheckTest, InitChannelExchangesNothingButDropsQueuedReplies) {
  // A reply pushed unasked, with 100 ms for the link to receive it, stands for a stale answer that
  // is waiting when InitChannel runs.
  Peer().Push({Pkt({'s'})});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct Case {
    bool firmwareLost;
    bool connected;
    int32_t res;
    const char* text;
  };
  for (Case c : {Case{false, true, 4, "prog OK"}, Case{true, true, 6, "TESK lost Firmware"},
                 Case{false, false, 3, "Check Port"}}) {
    Link(0).FDeviceRec.FirmwLost = c.firmwareLost;
    if (!c.connected) Link(0).Disconnect();
    Answer a = Call(InitChannel, 0);
    EXPECT_EQ(a.res, c.res);
    EXPECT_EQ(a.text, c.text);
  }
  EXPECT_EQ(Link(0).Fres, TPrgResult::noProg);
  EXPECT_EQ(Peer().OutCount(), 0);
  ASSERT_TRUE(Link(0).Connect(0));
  Link(0).SetRXTimeOut(100);
  char ch;
  EXPECT_FALSE(Link(0).RxChar(ch)) << "the queued reply was dropped";
}

// ReleaseTarget sends 0x02 'r' and accepts any single reply, whether ACK, NAK or another byte.
// Each gives 1, puts the link back to opIdle and sets Fres to resOk.
TEST_F(ProgCheckTest, ReleaseTargetTakesAnyReply) {
  for (Bytes reply : {Bytes{kACK}, Bytes{kNAK}, Bytes{'?'}}) {
    Rescript();
    Link(0).OpMode = TOpMode::opProg;
    Peer().On({0x02, 'r'}).Send({Pkt(reply).After(30)});
    Answer a = Call(ReleaseTarget, 0);
    EXPECT_EQ(a.res, 1);
    EXPECT_EQ(a.text, "target release");
    EXPECT_EQ(Link(0).OpMode, TOpMode::opIdle);
    EXPECT_EQ(Link(0).Fres, TPrgResult::resOk);
  }
}

// No reply is scripted, so each of five attempts waits out its 2000 ms: 5 × 2000 = 10000 ms,
// checked from 9900 to just under 13000. The result is 9, and the mode stays opProg instead of
// being released.
TEST_F(ProgCheckTest, ReleaseTargetWaitsFiveTimesForASilentProgrammer) {
  Link(0).OpMode = TOpMode::opProg;
  auto t0 = Clock::now();
  Answer a = Call(ReleaseTarget, 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(a.res, 9);
  EXPECT_EQ(a.text, "communication error");
  EXPECT_GE(ms, 5 * 2000 - 100);
  EXPECT_LT(ms, 5 * 2000 + 3000);
  EXPECT_EQ(Link(0).OpMode, TOpMode::opProg);
}

// CheckDevice sends 0x02 'Q' then 'c' and reads an ACK, then a state byte: 0 is empty (1), 1 power
// down (10), 3 wrong ID (12), 4 protected (19) and 5 not empty (20). States 2 and 9 leave res at
// 99 with empty text. A NAK or no reply gives 37, an unknown first byte gives power down, and Fres
// stays progFound.
TEST_F(ProgCheckTest, CheckDeviceReportsTheTargetState) {
  struct Case {
    std::vector<Bytes> replies;
    int32_t res;
    const char* text;
  };
  const Case cases[] = {
      {{{kACK}, {0}}, 1, "empty"},          {{{kACK}, {1}}, 10, "power down"}, {{{kACK}, {3}}, 12, "wrong ID"},
      {{{kACK}, {4}}, 19, "protected"},     {{{kACK}, {5}}, 20, "not empty"},  {{{kACK}, {2}}, 99, ""},
      {{{kACK}, {9}}, 99, ""},              {{{kNAK}}, 37, "File error"},      {{{'x'}}, 10, "power down"},
      {{}, 37, "File error"},  // silence reads as NAK
  };
  for (const auto& c : cases) {
    Rescript();
    Peer().On({'c'}).Send(Replies(c.replies));
    Answer a = Call(CheckDevice, 0, 99);
    EXPECT_EQ(a.res, c.res) << c.text;
    EXPECT_EQ(a.text, c.text);
    EXPECT_EQ(Peer().OutPayloads(), (std::vector<Bytes>{{0x02, 'Q'}, {'c'}}));
    EXPECT_EQ(Link(0).Fres, TPrgResult::progFound) << "unchanged";
  }
}

// The two reply bytes form a word, low byte first, which is returned as volt. The text is that
// word divided by 100 with trailing zeros dropped, using the locale's separator: 330 gives "3.3",
// 500 gives "5", 305 with ',' gives "3,05", and 65535 gives "655.35".
TEST_F(ProgCheckTest, TargetVoltageInShortestDecimalForm) {
  struct Case {
    uint16_t word;
    const char* sep;
    const char* text;
  };
  const Case cases[] = {{330, ".", "3.3"},     {500, ".", "5"},     {333, ".", "3.33"},  {0, ".", "0"},
                        {1234, ".", "12.34"},  {1234, ",", "12,34"}, {305, ",", "3,05"}, {65535, ".", "655.35"}};
  for (const auto& c : cases) {
    Rescript();
    FixedSeparator sep(c.sep);
    // ReplaceUserLocale(nullptr) runs before sep leaves scope at the end of the iteration, so the
    // installed pointer never outlives the object.
    ReplaceUserLocale(&sep);
    // For example, 1234 is 0x04D2, sent as 0xD2 then 0x04.
    Peer().On({0x02, 'T'}).Send({Pkt({static_cast<uint8_t>(c.word & 0xFF), static_cast<uint8_t>(c.word >> 8)})});
    int32_t volt = -5, res = 99;
    char text[64];
    GetTargVolt(0, &volt, &res, text);
    ReplaceUserLocale(nullptr);
    EXPECT_EQ(volt, c.word);
    EXPECT_EQ(res, 1);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(Link(0).Fres, TPrgResult::resOk);
  }
}

// Silence and a single byte, one short of the two-byte word, both give volt 0, res 9 and the
// communication error text.
TEST_F(ProgCheckTest, TargetVoltageWithoutAReplyIsACommunicationError) {
  for (std::vector<Bytes> reply : {std::vector<Bytes>{}, std::vector<Bytes>{{0x21}}}) {
    Rescript();
    Peer().On({0x02, 'T'}).Send(Replies(reply));
    int32_t volt = -5, res = 99;
    char text[64];
    GetTargVolt(0, &volt, &res, text);
    EXPECT_EQ(volt, 0);
    EXPECT_EQ(res, 9);
    EXPECT_STREQ(text, "communication error");
  }
}

// GetFuses sends 0x02 'Q', 'g' and the selector, then reads up to three bytes. After a CR, an ACK
// or 0 means the next byte is the fuse, answered as two upper-case hex digits with res 1. A NAK
// means the next byte is a state. Without the CR, the next byte is read as the state, and there 4
// gives 36. Every failure leaves fuse at 255.
TEST_F(ProgCheckTest, FuseReadTable) {
  struct Case {
    std::vector<Bytes> replies;
    int32_t fuse, res;
    const char* text;
  };
  const Case cases[] = {
      {{{kCR}, {kACK}, {0x0A}}, 10, 1, "0A"},
      {{{kCR}, {0}, {0xE2}}, 0xE2, 1, "E2"},
      {{{kCR}, {kNAK}, {1}}, 255, 10, "device power down"},
      {{{kCR}, {kNAK}, {3}}, 255, 12, "wrong device ID"},
      {{{kCR}, {kNAK}, {4}}, 255, 19, "device protected"},
      {{{kCR}, {kNAK}, {7}}, 255, 9, "communication error"},
      {{{'x'}, {1}}, 255, 10, "device power down"},
      {{{'x'}, {3}}, 255, 12, "wrong device ID"},
      {{{'x'}, {4}}, 255, 36, "File error"},
      {{}, 255, 36, "File error"},  // silence: no CR, then a missing r2
      // The fuse byte itself never comes: nothing was read.
      {{{kCR}, {kACK}}, 255, 9, "communication error"},
      {{{kCR}, {'x'}}, 255, 9, "communication error"},
  };
  for (const auto& c : cases) {
    Rescript();
    Peer().On({'H'}).Send(Replies(c.replies));
    int32_t fuse = -1, res = 99;
    char text[64];
    GetFuses(0, 0x7700 | 'H', &fuse, &res, text);  // only the low byte selects
    EXPECT_EQ(fuse, c.fuse) << c.text;
    EXPECT_EQ(res, c.res) << c.text;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(Peer().OutPayloads(), (std::vector<Bytes>{{0x02, 'Q'}, {'g'}, {'H'}}));
  }
}

// With Fres at resNone, each of these answers 3 and sends nothing. ReleaseTarget and GetTargVolt
// then set Fres to noProg, while CheckDevice and GetFuses leave it at resNone. volt comes back 0
// and fuse comes back 255.
TEST_F(ProgCheckTest, PresenceCheckSendsNothingOnAnAbsentProgrammer) {
  struct Case {
    const char* name;
    // Each call is wrapped to return an Answer, so exports with different parameters fit one
    // table.
    std::function<Answer()> call;
    TPrgResult fresAfter;
  };
  const Case cases[] = {
      {"ReleaseTarget", [] { return Call(ReleaseTarget, 0); }, TPrgResult::noProg},
      {"CheckDevice", [] { return Call(CheckDevice, 0); }, TPrgResult::resNone},
      {"GetTargVolt",
       [] {
         int32_t v = 9;
         Answer a{99, {}};
         char t[64];
         GetTargVolt(0, &v, &a.res, t);
         a.text = t;
         EXPECT_EQ(v, 0);
         return a;
       },
       TPrgResult::noProg},
      {"GetFuses",
       [] {
         int32_t f = 9;
         Answer a{99, {}};
         char t[64];
         GetFuses(0, 'L', &f, &a.res, t);
         a.text = t;
         EXPECT_EQ(f, 255);
         return a;
       },
       TPrgResult::resNone},
  };
  for (const auto& c : cases) {
    Link(0).Fres = TPrgResult::resNone;  // as a programmer check leaves it while it runs
    Answer a = c.call();
    EXPECT_EQ(a.res, 3) << c.name;
    EXPECT_EQ(a.text, "TESK not found") << c.name;
    EXPECT_EQ(Link(0).Fres, c.fresAfter) << c.name;
  }
  EXPECT_EQ(Peer().OutCount(), 0);
}
