// The stretch model of the position and size editors: opening, arrows, typed values, dragging,
// the bounds and the 2^32 limit of an MBR target.
#include <random>

#include <gtest/gtest.h>

#include "duplora/app/layoutpage/offset_stretch_model.h"

namespace {

constexpr uint64_t kMb = 2048;
constexpr int kLeft = 34, kRight = 416; // the container editor's drawing area, 382 pixels

OffsetEditorInputs Restore(uint64_t front, uint64_t size, uint64_t back, int gpt = 1) {
  OffsetEditorInputs in;
  in.total = front + size + back;
  in.currentSize = size;
  in.minimumSize = size / 2;
  in.front = front;
  in.stretchStart = 2048;
  in.gpt = gpt;
  return in;
}

void ExpectSum(const COffsetStretchModel &m) {
  EXPECT_EQ(m.Front() + m.Size() + m.Back(), m.Total());
}

TEST(OffsetStretchModel, ExtendWithoutRangeOpensGrownOverTheFrontAndKeepsItAtZero) {
  OffsetEditorInputs in;
  in.total = 3000 * kMb;
  in.currentSize = 1000 * kMb;
  in.minimumSize = 1000 * kMb;
  in.front = 500 * kMb;
  in.gpt = 1;
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Extend, in, kLeft, kRight);
  EXPECT_EQ(m.Front(), 0u);
  EXPECT_EQ(m.Size(), 1500 * kMb); // keeps its end
  EXPECT_EQ(m.Back(), 1500 * kMb);
  m.BackSmaller(); // would move the start: the range allows none
  EXPECT_EQ(m.Front(), 0u);
  m.TypeFront("700");
  EXPECT_EQ(m.Front(), 0u);
  ExpectSum(m);
}

TEST(OffsetStretchModel, EveryArrowMovesExactlyOneStepUnlessABoundStops) {
  struct Case {
    int box, delta;
    int64_t front, size, back; // change in sectors
  };
  const Case cases[] = {
      {0, -1, +int64_t(kOffsetStep), 0, -int64_t(kOffsetStep)},
      {0, +1, -int64_t(kOffsetStep), 0, +int64_t(kOffsetStep)},
      {1, -1, 0, +int64_t(kOffsetStep), -int64_t(kOffsetStep)},
      {1, +1, 0, -int64_t(kOffsetStep), +int64_t(kOffsetStep)},
      {2, -1, -int64_t(kOffsetStep), 0, +int64_t(kOffsetStep)},
      {2, +1, +int64_t(kOffsetStep), 0, -int64_t(kOffsetStep)},
      {1, 0, 0, 0, 0},
      {1, 2, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "box " << c.box << " delta " << c.delta);
    COffsetStretchModel m;
    m.Open(OffsetEditorKind::Restore, Restore(100 * kMb, 400 * kMb, 100 * kMb), kLeft, kRight);
    const uint64_t f = m.Front(), s = m.Size(), b = m.Back();
    m.Step(c.box, c.delta);
    EXPECT_EQ(int64_t(m.Front() - f), c.front);
    EXPECT_EQ(int64_t(m.Size() - s), c.size);
    EXPECT_EQ(int64_t(m.Back() - b), c.back);
  }
  EXPECT_EQ(COffsetStretchModel::FormatMb(kOffsetStep), "7.9");
}

TEST(OffsetStretchModel, ArrowsStopAtTheBounds) {
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, Restore(kOffsetStep / 2, 400 * kMb, 0), kLeft, kRight);
  m.FrontSmaller(); // less than a step left: 0
  EXPECT_EQ(m.Front(), 0u);
  m.FrontSmaller();
  EXPECT_EQ(m.Front(), 0u);
  // Front larger with no room behind shrinks the partition, never below its minimum.
  m.Open(OffsetEditorKind::Restore, Restore(0, 200 * kMb + 100, 0), kLeft, kRight);
  for (int i = 0; i < 100; ++i)
    m.FrontLarger();
  EXPECT_EQ(m.Size(), m.MinimumSize());
  ExpectSum(m);
}

TEST(OffsetStretchModel, TypedValuesAreWholeMegabytesClampedNeverRefused) {
  struct Case {
    const char *text;
    uint64_t sectors;
  };
  const Case cases[] = {{"100.9", 100 * kMb}, {"100", 100 * kMb}, {"abc", 0}, {"", 0}, {"-5", 0},
                        {"-0.5", 0},          {"0.99", 0},        {"1e30", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    if (std::string(c.text) == "1e30") {
      EXPECT_GT(COffsetStretchModel::ParseMbText(c.text), uint64_t(1) << 60); // saturates
    } else {
      EXPECT_EQ(COffsetStretchModel::ParseMbText(c.text), c.sectors);
    }
  }
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, Restore(100 * kMb, 400 * kMb, 100 * kMb), kLeft, kRight);
  m.TypeFront("-20"); // a negative number clamps to 0
  EXPECT_EQ(m.Front(), 0u);
  EXPECT_EQ(m.Back(), 200 * kMb);
  m.TypeBack("100000");
  EXPECT_EQ(m.Back(), 200 * kMb); // at most total - size
  EXPECT_EQ(m.Front(), 0u);
}

TEST(OffsetStretchModel, ASizeLargerThanTheStretchGivesTheLargestMovingTheStartBack) {
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, Restore(300 * kMb, 400 * kMb, 100 * kMb), kLeft, kRight);
  m.TypeSize("99999");
  EXPECT_EQ(m.Size(), m.Total());
  EXPECT_EQ(m.Front(), 0u);
  EXPECT_EQ(m.Back(), 0u);
  m.TypeSize("1");
  EXPECT_EQ(m.Size(), m.MinimumSize()); // at least the minimum
}

TEST(OffsetStretchModel, LeavingABoxUnchangedAfterAnEntryDoesNothing) {
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, Restore(100 * kMb, 400 * kMb, 100 * kMb), kLeft, kRight);
  EXPECT_TRUE(m.LeaveBox(0, "50.7"));
  EXPECT_EQ(m.Front(), 50 * kMb);
  EXPECT_EQ(m.FrontText(), "50.0");
  m.FrontLarger(); // an arrow changes the value but not the last processed text
  EXPECT_FALSE(m.LeaveBox(0, "50.0"));
  EXPECT_EQ(m.Front(), 50 * kMb + kOffsetStep);
  EXPECT_FALSE(m.LeaveBox(1, m.SizeText()));
  EXPECT_TRUE(m.LeaveBox(1, "300"));
  EXPECT_EQ(m.Size(), 300 * kMb);
}

TEST(OffsetStretchModel, MaximumSizeFollowsStyleAndFileSystem) {
  struct Case {
    const char *name;
    uint64_t total;
    int gpt, fat32;
    uint32_t spc;
    int fat16;
    std::string label;
  };
  const uint64_t big = 3ull << 32; // 6 TiB of 512-byte sectors
  const Case cases[] = {
      {"MBR", big, 0, 0, 0, 0, "2097152.0 MB"},
      {"GPT takes the whole stretch", 300 * kMb, 1, 0, 0, 0, "300.0 MB"},
      {"FAT16 stays at 2 GiB", big, 1, 0, 0, 1, "2048.0 MB"},
      {"FAT32 of 8 sectors per cluster", big, 1, 1, 8, 0, "524288.0 MB"},
      {"FAT32 of 1 sector per cluster", big, 1, 1, 1, 0, "65536.0 MB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OffsetEditorInputs in = Restore(0, 100 * kMb, c.total - 100 * kMb, c.gpt);
    in.fat32 = c.fat32;
    in.sectorsPerCluster = c.spc;
    in.fat16 = c.fat16;
    COffsetStretchModel m;
    m.Open(OffsetEditorKind::Restore, in, kLeft, kRight);
    EXPECT_EQ(m.MaximumLabel(), c.label);
    m.TypeSize("999999999");
    EXPECT_EQ(m.Size(), m.MaximumSize());
  }
}

TEST(OffsetStretchModel, OkOnAnMbrTargetRefusesAnEndBeyondTwoToThe32) {
  OffsetEditorInputs in;
  in.stretchStart = kMbrSectorLimit - 1000 * kMb;
  in.total = 2000 * kMb;
  in.currentSize = 500 * kMb;
  in.minimumSize = 100 * kMb;
  in.front = 0;
  in.gpt = 0;
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, in, kLeft, kRight);
  EXPECT_TRUE(m.AcceptOk());
  m.TypeFront("500"); // ends exactly at 2^32
  EXPECT_TRUE(m.AcceptOk());
  m.TypeFront("501");
  EXPECT_FALSE(m.AcceptOk());
  in.gpt = 1;
  m.Open(OffsetEditorKind::Restore, in, kLeft, kRight);
  m.TypeFront("1500");
  EXPECT_TRUE(m.AcceptOk());
}

TEST(OffsetStretchModel, ALockedSizeOnlyMoves) {
  OffsetEditorInputs in = Restore(0, 400 * kMb, 100 * kMb);
  in.sizeLocked = 1;
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, in, kLeft, kRight);
  EXPECT_EQ(m.MinimumSize(), 400 * kMb);
  m.BackLarger(); // front already 0: nothing changes
  EXPECT_EQ(m.Front(), 0u);
  EXPECT_EQ(m.Size(), 400 * kMb);
  EXPECT_EQ(m.Back(), 100 * kMb);
  m.SizeLarger();
  m.SizeSmaller();
  m.TypeSize("10");
  EXPECT_EQ(m.Size(), 400 * kMb);
  EXPECT_EQ(m.LeftHandleRect().right, 0);
  EXPECT_EQ(m.HitTest(m.BlockRect().right + 2, 30), OffsetHit::None);
  m.BackSmaller();
  EXPECT_EQ(m.Front(), kOffsetStep);
  ExpectSum(m);
}

TEST(OffsetStretchModel, TheContainerRangeHoldsTheLogicalDrives) {
  // A container from 10000 MB to 20000 MB whose logical drives span 12000..18000 MB, in a
  // stretch from 8000 MB to 24000 MB.
  OffsetEditorInputs in;
  in.stretchStart = 8000 * kMb;
  in.total = 16000 * kMb;
  in.front = 2000 * kMb;
  in.currentSize = 10000 * kMb;
  in.minimumSize = 10000 * kMb;
  in.latestStart = 12000 * kMb - 2048;
  in.earliestEnd = 18000 * kMb;
  in.gpt = 0;
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Extend, in, kLeft, kRight, 21, 56);
  EXPECT_EQ(m.Front(), 2000 * kMb);
  EXPECT_EQ(m.MinimumSize(), 6000 * kMb + 2048);
  m.TypeFront("9000"); // may not begin after the first logical drive
  EXPECT_EQ(m.Front(), 4000 * kMb - 2048);
  m.TypeSize("1");
  EXPECT_EQ(m.Front() + m.Size(), 10000 * kMb); // ends no earlier than the last logical drive
  for (int i = 0; i < 400; ++i)
    m.BackLarger();
  EXPECT_GE(m.Front() + m.Size(), 10000 * kMb);
  ExpectSum(m);
}

TEST(OffsetStretchModel, DraggingKeepsTheValuesInTheirBounds) {
  COffsetStretchModel m;
  m.Open(OffsetEditorKind::Restore, Restore(1000 * kMb, 2000 * kMb, 1000 * kMb), kLeft, kRight, 21,
         56);
  const PixelRect b = m.BlockRect();
  m.Press((b.left + b.right) / 2, 30);
  EXPECT_EQ(m.Dragging(), OffsetHit::Block);
  m.MoveTo((b.left + b.right) / 2 - 1000); // beyond the area: ignored
  EXPECT_EQ(m.Front(), 1000 * kMb);
  m.Release();
  m.Press((b.left + b.right) / 2, 30);
  m.MoveTo((b.left + b.right) / 2 - 20);
  EXPECT_LT(m.Front(), 1000 * kMb);
  EXPECT_EQ(m.Size(), 2000 * kMb); // moving keeps the size
  m.Release();
  const PixelRect after = m.BlockRect();
  m.Press(after.right + 2, 30);
  EXPECT_EQ(m.Dragging(), OffsetHit::RightHandle);
  m.MoveTo(kRight + 50);
  EXPECT_EQ(m.Back(), 0u);
  m.MoveTo(after.left - 10); // left of the minimum: the partition editor ignores it
  EXPECT_EQ(m.Back(), 0u);
  m.Release();
  m.Press(m.BlockRect().left - 2, 30);
  EXPECT_EQ(m.Dragging(), OffsetHit::LeftHandle);
  m.MoveTo(kLeft - 40);
  EXPECT_EQ(m.Front(), 0u);
  EXPECT_EQ(m.Size(), m.Total());
  ExpectSum(m);
}

// Whatever a user does, the three values add up and stay in their bounds.
TEST(OffsetStretchModel, RandomUseKeepsTheInvariants) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const bool extend = round % 2 == 0;
    OffsetEditorInputs in;
    in.total = (rng() % 50000 + 1) * kMb + rng() % 2048;
    in.currentSize = rng() % in.total + 1;
    in.minimumSize = rng() % in.currentSize;
    in.front = rng() % (in.total - in.currentSize + 1);
    in.gpt = static_cast<int>(rng() % 2);
    in.stretchStart = 2048;
    in.sizeLocked = !extend && rng() % 4 == 0;
    if (extend && rng() % 2) {
      in.latestStart = in.stretchStart + in.front;
      in.earliestEnd = in.latestStart + in.currentSize / 2 + 1;
    }
    COffsetStretchModel m;
    m.Open(extend ? OffsetEditorKind::Extend : OffsetEditorKind::Restore, in, kLeft, kRight, 21,
           56);
    const uint64_t min = m.MinimumSize(), max = m.MaximumSize();
    for (int step = 0; step < 200; ++step) {
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        m.Step(op % 3, op < 3 ? -1 : 1);
      } else if (op < 8) {
        m.LeaveBox(op - 6 + static_cast<int>(rng() % 2),
                   std::to_string(static_cast<int>(rng() % 60000) - 5000));
      } else {
        const PixelRect b = m.BlockRect();
        const int picks[] = {b.left - 2, (b.left + b.right) / 2, b.right + 2};
        m.Press(picks[rng() % 3], 30);
        m.MoveTo(static_cast<int>(rng() % 500) - 50);
        m.Release();
      }
      ASSERT_EQ(m.Front() + m.Size() + m.Back(), m.Total()) << "round " << round;
      ASSERT_GE(m.Size(), std::min(min, m.Total())) << "round " << round << " op " << op;
      ASSERT_LE(m.Size(), std::max(max, in.currentSize)) << "round " << round;
      ASSERT_LE(m.Front(), m.MaximumFront()) << "round " << round;
      ASSERT_GE(m.Front() + m.Size(), m.EarliestEnd()) << "round " << round;
      if (in.sizeLocked) {
        ASSERT_EQ(m.Size(), std::min(in.currentSize, in.total));
      }
    }
  }
}

} // namespace
