/*
 * Tests a packet queue that stores a copy of each pushed packet and hands packets back in push
 * order. Pop drops a packet's first two bytes as its header and copies at most the caller's
 * capacity of the rest; whatever did not fit is discarded. The queue's event is set only by a push
 * that stored a packet, and every pop and every Clear resets it. A reader therefore waits on the
 * event but must check Count before trusting it, as the concurrent test does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/link/FailingAlloc.h"
#include "transport/MsgQueue.h"

using namespace nurva;

namespace {
// Pushes the listed bytes, header included, as one packet.
void PushBytes(TMsgQueue& q, std::initializer_list<uint8_t> b) { q.Push(std::data(b), static_cast<uint16_t>(b.size())); }
}  // namespace

TEST(MsgQueue, PushOfNothingQueuesNothingAndLeavesTheEvent) {
  TMsgQueue q;
  q.Push(nullptr, 0);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_FALSE(q.Event().IsSet());
}

TEST(MsgQueue, PopSkipsTheHeaderAndCutsToTheCapacity) {
  struct Case {
    uint16_t capacity;
    uint16_t expect;
  };
  // The packet has a 3-byte payload after its header. A capacity of 10 or 3 gives 3 bytes, 1 gives
  // 1, and 0 gives none; size comes back as the number of bytes copied.
  for (Case c : {Case{10, 3}, Case{3, 3}, Case{1, 1}, Case{0, 0}}) {
    TMsgQueue q;
    PushBytes(q, {0x03, 0x00, 'a', 'b', 'c'});
    uint8_t buf[10] = {};
    uint16_t size = c.capacity;
    q.Pop(buf, size);
    EXPECT_EQ(size, c.expect) << "capacity " << c.capacity;
    if (c.expect) {
      EXPECT_EQ(buf[0], 'a');
    }
    EXPECT_EQ(q.Count(), 0) << "the rest of the packet is lost with it";
  }
}

TEST(MsgQueue, PushThatCannotStoreItsCopySignalsNothing) {
  TMsgQueue q;
  test::FailAllocation(5, 1);  // the copy of the 5-byte packet
  PushBytes(q, {0x03, 0x00, 'a', 'b', 'c'});
  EXPECT_EQ(test::AllocationsFailed(), 1);
  // The failed copy leaves the queue empty and the event clear, and the next push then works
  // normally.
  EXPECT_EQ(q.Count(), 0);
  EXPECT_FALSE(q.Event().IsSet()) << "a set event must mean a packet is queued";
  PushBytes(q, {0x03, 0x00, 'a', 'b', 'c'});
  EXPECT_EQ(q.Count(), 1);
  EXPECT_TRUE(q.Event().IsSet());
}

TEST(MsgQueue, PopOnEmptyGivesNothingAndResetsTheEvent) {
  TMsgQueue q;
  uint8_t buf[4];
  uint16_t size = 4;
  q.Pop(buf, size);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(q.Event().IsSet());
}

TEST(MsgQueue, EventMeansPushedSinceTheLastPop) {
  TMsgQueue q;
  PushBytes(q, {0, 0, 1});
  PushBytes(q, {0, 0, 2});
  EXPECT_TRUE(q.Event().IsSet());
  uint8_t b;
  uint16_t size = 1;
  q.Pop(&b, size);
  EXPECT_EQ(q.Count(), 1);
  EXPECT_FALSE(q.Event().IsSet()) << "every pop resets, even with packets left";
}

TEST(MsgQueue, FirstInFirstOut) {
  TMsgQueue q;
  // Each packet is a bare header followed by one byte, which carries the packet's number.
  for (uint8_t i = 0; i < 50; ++i) PushBytes(q, {0, 0, i});
  for (uint8_t i = 0; i < 50; ++i) {
    uint8_t b = 0xFF;
    uint16_t size = 1;
    q.Pop(&b, size);
    ASSERT_EQ(b, i);
  }
}

TEST(MsgQueue, ClearEmptiesAndLeavesNoStaleSignal) {
  TMsgQueue q;
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  PushBytes(q, {0, 0, 1});
  PushBytes(q, {0, 0, 2});
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
  // A signal left over from the cleared packets would wake a reader for nothing.
  EXPECT_FALSE(q.Event().WaitFor(0));
}

TEST(MsgQueue, ReaderWakesForAPacketPushedByAnotherThread) {
  TMsgQueue q;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    PushBytes(q, {0, 0, 9});
  });
  EXPECT_TRUE(q.Event().WaitFor(2000));
  auto waited = std::chrono::steady_clock::now() - start;
  t.join();
  // The wait is far shorter than the 2000 ms limit, which shows the reader woke on the push, about
  // 30 ms in.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(q.Count(), 1);
}

TEST(MsgQueue, ConcurrentPushAndPopLoseNothing) {
  TMsgQueue q;
  constexpr int kN = 5000;
  std::thread producer([&] {
    for (int i = 0; i < kN; ++i) {
      // The packet is a two-byte header followed by the index, low byte first. kN is below 65536,
      // so two bytes hold the index.
      uint8_t p[4] = {2, 0, static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)};
      q.Push(p, 4);
    }
  });
  int next = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (next < kN && std::chrono::steady_clock::now() < deadline) {
    // Pop resets the event even when packets are left, so the loop checks Count first and waits
    // only on an empty queue. Each wait is capped at 10 ms so the deadline is still checked.
    if (q.Count() == 0) {
      q.Event().WaitFor(10);
      continue;
    }
    uint8_t b[2];
    uint16_t size = 2;
    q.Pop(b, size);
    ASSERT_EQ(size, 2);
    ASSERT_EQ(b[0] | (b[1] << 8), next);
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kN);
}
