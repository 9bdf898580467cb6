// The Windows build's per-partition preparation: a lettered volume copied through its file
// system is protected before the copy and released after it; protection that cannot start, or
// that another program holds, stops the run.
#include <map>

#include <gtest/gtest.h>

#include "duplora/copyengine/per_copy_info.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/prompt.h"
#include "testing/on_host.h"

namespace {

using coretest::MachineScope;

// A protection service that records its calls.
struct FakeProtection {
  static inline int startsAllowed = 0;
  static inline std::vector<int> modes;
  static inline std::map<char, bool> held;
  static int Start(char letter, char, int, uint64_t, int mode) {
    modes.push_back(mode);
    if (startsAllowed-- <= 0)
      return 0;
    held[letter] = true;
    return 1;
  }
  static int Stop(char letter) {
    held[letter] = false;
    return 1;
  }
  static int IsProtected(char letter) { return held[letter] ? 1 : 0; }
  // The letters whose protection could start, and what was asked.
  static inline std::map<char, bool> startable;
  static inline std::vector<std::pair<char, uint64_t>> asked;
  static int CanStart(char letter, uint64_t usedBytes) {
    asked.emplace_back(letter, usedBytes);
    return startable[letter] ? 1 : 0;
  }
};

const SourceProtectionService kService{&FakeProtection::Start, &FakeProtection::Stop,
                                       &FakeProtection::IsProtected, &FakeProtection::CanStart};
// A method that cannot tell ahead whether a protection would start.
const SourceProtectionService kUntoldService{&FakeProtection::Start, &FakeProtection::Stop,
                                             &FakeProtection::IsProtected, nullptr};

class Lines : public CopyProgressSink {
public:
  void SetCopyPercent(int) override {}
  void AppendMessage(const std::string &line) override { lines.push_back(line); }
  void SetProtectedDrive(char letter) override {
    lines.push_back(std::string("protected ") + letter);
  }
  void UpdateProtectionState() override { lines.push_back("protection state"); }
  std::vector<std::string> lines;
};

LogicDRIVE NtfsVolume() {
  LogicDRIVE d{};
  d.PartitionType = 7;
  d.DriveLetter = 'D';
  d.FileSystem = 5;
  d.UsedSectors = 1000;
  d.StartSector = 2048;
  d.SectorCount = 8192;
  return d;
}

TEST(PerCopyWindowsBuild, FileSystemCopyIsProtectedAndReleased) {
  MachineScope machine("per_copy_win_protect", {}, 0);
  Lines sink;
  SetCopyProgressSink(&sink);
  SetSourceProtectionService(&kService);
  FakeProtection::startsAllowed = 1;
  FakeProtection::modes.clear();
  FakeProtection::held.clear();
  LogicDRIVE d = NtfsVolume();
  int method = -1, locked = 0;
  ASSERT_EQ(SetPerCopyInfomation('C', 4096, &d, &method, &locked), 1);
  EXPECT_EQ(method, 1);
  EXPECT_TRUE(FakeProtection::held['D']);
  ASSERT_EQ(FinishPerCopyInformation(&d, locked), 1);
  EXPECT_FALSE(FakeProtection::held['D']);
  SetSourceProtectionService(nullptr);
  SetCopyProgressSink(nullptr);
  const std::vector<std::string> expected = {std::string(70, '-') + "\r\n",
                                             "[ D: ] ドライブの保護を開始しています...\r\n",
                                             "[ D: ] ドライブの保護が開始されました。\r\n",
                                             "protected D",
                                             "[ D: ] ドライブのコピーを開始します...\r\n",
                                             "[ D: ] ドライブの保護を解除しています...\r\n",
                                             "[ D: ] ドライブの保護を解除しました。\r\n",
                                             "protection state",
                                             "[ D: ] ドライブのコピーが完了しました。\r\n"};
  EXPECT_EQ(sink.lines, expected);
}

// On the host no Windows runs: the Windows build copies a lettered volume through its file
// system as the boot media does, without starting protection or a temporary file for it.
TEST(PerCopyWindowsBuild, OnTheHostNoProtectionStarts) {
  MachineScope machine("per_copy_win_host", {}, 0);
  fixture::OnHost host;
  Lines sink;
  SetCopyProgressSink(&sink);
  SetSourceProtectionService(&kService);
  FakeProtection::startsAllowed = 1;
  FakeProtection::modes.clear();
  FakeProtection::held.clear();
  LogicDRIVE d = NtfsVolume();
  int method = -1, locked = 0;
  EXPECT_EQ(SetPerCopyInfomation(0, 4096, &d, &method, &locked), 1);
  EXPECT_EQ(method, 1);
  EXPECT_TRUE(FakeProtection::modes.empty());
  EXPECT_EQ(FinishPerCopyInformation(&d, locked), 1);
  SetSourceProtectionService(nullptr);
  SetCopyProgressSink(nullptr);
  for (const auto &line : sink.lines)
    EXPECT_EQ(line.find("保護"), std::string::npos) << line;
}

// A protection started ahead of the target's erase is taken over by the run for its volume
// (one start, no refusal as another program's) and ended after the copy; one that no run took
// over is ended by the release.
TEST(PerCopyWindowsBuild, ProtectionStartedAheadIsTakenOverOrReleased) {
  for (bool runTakesOver : {true, false}) {
    SCOPED_TRACE(runTakesOver ? "taken over" : "released");
    MachineScope machine("per_copy_win_ahead", {}, 0);
    SetSourceProtectionService(&kService);
    FakeProtection::startsAllowed = 1;
    FakeProtection::modes.clear();
    FakeProtection::held.clear();
    LogicDRIVE d = NtfsVolume();
    ASSERT_EQ(StartProtectionAhead('C', 4096, d), 1);
    EXPECT_TRUE(FakeProtection::held['D']);
    if (runTakesOver) {
      int method = -1, locked = 0;
      EXPECT_EQ(SetPerCopyInfomation('C', 4096, &d, &method, &locked), 1);
      EXPECT_EQ(method, 1);
      EXPECT_TRUE(plat::recorded().empty()) << "the run's own protection was refused as held";
      EXPECT_EQ(FinishPerCopyInformation(&d, locked), 1);
    }
    ReleaseProtectionAhead();
    EXPECT_EQ(FakeProtection::modes.size(), 1u) << "the protection was started twice";
    EXPECT_FALSE(FakeProtection::held['D']);
    SetSourceProtectionService(nullptr);
  }
}

// Whether a volume's protection could start is asked of the method, with the volume's used
// bytes, only for a volume the run protects; without any method it could not, and a method that
// cannot tell is taken at its word when the run starts it. Nothing is started by asking.
TEST(PerCopyWindowsBuild, ProtectionAheadIsAskedOfTheMethod) {
  MachineScope machine("per_copy_win_can_start", {}, 0);
  LogicDRIVE sectors = NtfsVolume();
  sectors.DriveLetter = 0; // letterless: copied sector by sector, never protected
  struct Case {
    const char *name;
    const SourceProtectionService *service;
    LogicDRIVE source;
    bool startable;
    int answer;
    bool asked;
  } cases[] = {
      {"startable", &kService, NtfsVolume(), true, 1, true},
      {"not startable", &kService, NtfsVolume(), false, 0, true},
      {"no method", nullptr, NtfsVolume(), true, 0, false},
      {"method cannot tell", &kUntoldService, NtfsVolume(), false, 1, false},
      {"not protected", &kService, sectors, false, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetSourceProtectionService(c.service);
    FakeProtection::startsAllowed = 1;
    FakeProtection::modes.clear();
    FakeProtection::held.clear();
    FakeProtection::asked.clear();
    FakeProtection::startable.clear();
    FakeProtection::startable['D'] = c.startable;
    EXPECT_EQ(CheckProtectionAhead(c.source), c.answer);
    if (c.asked) {
      ASSERT_EQ(FakeProtection::asked.size(), 1u);
      EXPECT_EQ(FakeProtection::asked[0].first, 'D');
      EXPECT_EQ(FakeProtection::asked[0].second, 1000u * 512u) << "the used bytes";
    } else {
      EXPECT_TRUE(FakeProtection::asked.empty());
    }
    EXPECT_TRUE(FakeProtection::modes.empty()) << "asking started a protection";
    SetSourceProtectionService(nullptr);
  }
  // On the host no Windows runs beside the copy: nothing to protect, nothing asked.
  fixture::OnHost host;
  SetSourceProtectionService(&kService);
  FakeProtection::asked.clear();
  EXPECT_EQ(CheckProtectionAhead(NtfsVolume()), 1);
  EXPECT_TRUE(FakeProtection::asked.empty());
  SetSourceProtectionService(nullptr);
}

TEST(PerCopyWindowsBuild, ProtectionThatCannotStartStopsTheRun) {
  for (bool heldByOther : {false, true}) {
    MachineScope machine("per_copy_win_refused", {}, 0);
    SetSourceProtectionService(heldByOther ? &kService : nullptr);
    FakeProtection::startsAllowed = 0;
    FakeProtection::held.clear();
    FakeProtection::held['D'] = heldByOther;
    LogicDRIVE d = NtfsVolume();
    int method = -1, locked = 0;
    EXPECT_EQ(SetPerCopyInfomation('C', 4096, &d, &method, &locked), 0);
    ASSERT_EQ(plat::recorded().size(), 1u);
    EXPECT_EQ(plat::recorded()[0].question.icon, plat::Icon::Error);
    // Held by another program: no abort flag; a failed start: error code 5 and the abort.
    EXPECT_EQ(g_CopyErrorCode.load(), heldByOther ? 0u : 5u);
    EXPECT_EQ(g_CopyAbortedByIoError.load(), heldByOther ? 0u : 1u);
    SetSourceProtectionService(nullptr);
  }
}

} // namespace
