// Tests of the copy percentage and the abort check.
#include "duplora/diskmodel/copy_progress.h"

#include <gtest/gtest.h>

namespace {

struct RecordingSink : CopyProgressSink {
  std::vector<int> percents;
  int dispatched = 0;
  bool cancelOnDispatch = false;
  void SetCopyPercent(int percent) override { percents.push_back(percent); }
  void DispatchPendingMessages() override {
    ++dispatched;
    // Sets the flag in the middle of a dispatch, as a Cancel click would.
    if (cancelOnDispatch)
      g_CopyCancelledByUser = 1;
  }
};

class CopyProgressTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_CopyAbortedByIoError = 0;
    g_CopyCancelledByUser = 0;
    g_CopyErrorCode = 0;
  }
  void TearDown() override {
    // The sinks are locals of the test bodies and are gone by now, so the shared pointer must not
    // outlive them.
    SetCopyProgressSink(nullptr);
    SetUp();
  }
};

// With no sink set, even a raised abort flag is ignored by both calls.
TEST_F(CopyProgressTest, WithoutAWindowEverythingGoesOn) {
  g_CopyAbortedByIoError = 1;
  EXPECT_EQ(SetCopyProgress(1, 2), 1);
  EXPECT_EQ(IsCopyCancelled(), 0);
}

// A step's own count never reaches 100 %: its data may still wait in the system's cache.
TEST_F(CopyProgressTest, PercentIsCappedAndNeverOverflows) {
  RecordingSink sink;
  SetCopyProgressSink(&sink);
  // 1 of 3 truncates to 33, a total of 0 gives 0 instead of dividing, and in the huge pair done x
  // 100 would wrap in 64 bits.
  struct Case {
    uint64_t done, total;
    int percent;
  } cases[] = {{0, 100, 0},    {50, 200, 25}, {150, 100, 99},
               {100, 100, 99}, {1, 3, 33},    {0xFFFFFFFFFFFFFF00ull, 0xFFFFFFFFFFFFFFFFull, 99},
               {5, 0, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(SetCopyProgress(c.done, c.total), 1) << c.done;
  // Stops the test here on a mismatch, since the loop below indexes percents by case number.
  ASSERT_EQ(sink.percents.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(sink.percents[i], cases[i].percent) << i;
}

TEST_F(CopyProgressTest, StopFlagsAnswerZero) {
  RecordingSink sink;
  SetCopyProgressSink(&sink);
  // Raised after the sink is set, because setting a sink clears this flag.
  g_CopyAbortedByIoError = 1;
  EXPECT_EQ(SetCopyProgress(1, 2), 0);
  EXPECT_EQ(IsCopyCancelled(), 1);
  g_CopyAbortedByIoError = 0;
  EXPECT_EQ(SetCopyProgress(1, 2), 1);
  // A click on Cancel handled by the window's message dispatch is seen at once.
  sink.cancelOnDispatch = true;
  // Answers 0 only if the flag is read after the dispatch, as it is still 0 when the call begins.
  EXPECT_EQ(SetCopyProgress(1, 2), 0);
  // A lower bound: the three SetCopyProgress calls account for 3, and further dispatches are
  // allowed.
  EXPECT_GE(sink.dispatched, 3);
}

TEST_F(CopyProgressTest, OpeningAWindowResetsTheRunState) {
  g_CopyAbortedByIoError = 1;
  g_CopyErrorCode = 4;
  RecordingSink sink;
  SetCopyProgressSink(&sink);
  EXPECT_EQ(g_CopyAbortedByIoError.load(), 0u);
  EXPECT_EQ(g_CopyErrorCode.load(), 0u);
  EXPECT_EQ(GetCopyProgressSink(), &sink);
}

} // namespace
