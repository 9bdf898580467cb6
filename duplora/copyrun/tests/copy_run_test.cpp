// Tests of the copy run: worker, copy choice, clean-up of a failed target, outcome, hosts.
#include "duplora/copyrun/copy_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/tests/core_test_machine.h"
#include "platform/prompt.h"
#include "platform/storage.h"

namespace {

constexpr uint64_t kDiskBytes = 4 << 20;
constexpr uint64_t kDiskSectors = kDiskBytes / 512;

// What the copy procedure doubles see and do.
struct Doubles {
  std::function<int(LogicDRIVE *, LogicDRIVE *)> copyAll;
  std::function<int(LogicDRIVE *, LogicDRIVE *)> deadCopy;
  std::function<int(int)> tasks;
  int taskCount = 0;
  int copyAllCalls = 0, deadCopyCalls = 0, taskCalls = 0;
};
Doubles *g_Doubles = nullptr;

int CopyAllDouble(LogicDRIVE *s, LogicDRIVE *t) {
  ++g_Doubles->copyAllCalls;
  return g_Doubles->copyAll ? g_Doubles->copyAll(s, t) : 1;
}
int DeadCopyDouble(LogicDRIVE *s, LogicDRIVE *t) {
  ++g_Doubles->deadCopyCalls;
  return g_Doubles->deadCopy ? g_Doubles->deadCopy(s, t) : 1;
}
int TaskCountDouble() { return g_Doubles->taskCount; }
int TasksDouble(int count) {
  ++g_Doubles->taskCalls;
  return g_Doubles->tasks ? g_Doubles->tasks(count) : 1;
}

// A packed field by value (gtest binds its arguments to references).
template <class T> T Value(T field) { return field; }

DiskHandle HandleOf(const LogicDRIVE &record) {
  return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(record.DiskHandleRef));
}

class CopyRunTest : public ::testing::Test {
protected:
  void SetUp() override {
    coretest::TestDisk disk;
    disk.bytes = kDiskBytes;
    machine_ = std::make_unique<coretest::MachineScope>(
        "copy_run", std::vector<coretest::TestDisk>{disk, disk}, 0.0);
    doubles_ = Doubles{};
    g_Doubles = &doubles_;
    CopyRunProcedures procedures;
    procedures.copyAllPartition = CopyAllDouble;
    procedures.deadCopyAllWithWriter = DeadCopyDouble;
    procedures.copyTaskCount = TaskCountDouble;
    procedures.doCopyPartitionTasks = TasksDouble;
    SetCopyRunProcedures(&procedures);
    g_DeadCopy = 0;
    g_CopyBootSetupFailed = 0;
    g_CopyExtendFailed = 0;
    // Both disks start full of a pattern so that cleared sectors show.
    machine_->PutImageBytes(1, 0, std::vector<uint8_t>(kDiskBytes, 0xA5));
    machine_->PutImageBytes(0, 0, std::vector<uint8_t>(kDiskBytes, 0x5A));
    std::memset(&job_, 0, sizeof job_);
    job_.Version = 3;
    job_.SourceDisk = 0;
    job_.TargetDisk = 1;
    job_.SourceCount = 2;
    job_.TargetCount = 3;
    job_.TempFileSizeMB = 1234;
    for (int d = 0; d < 2; ++d) {
      job_.DiskTable[d].DiskByte = static_cast<uint16_t>(0x80 + d);
      job_.DiskTable[d].TracksPerCylinder = 255;
      job_.DiskTable[d].SectorsPerTrack = 63;
      job_.DiskTable[d].BytesPerSector = 512;
      job_.DiskTable[d].TotalSectors = kDiskSectors;
    }
  }
  void TearDown() override {
    SetCopyRunProcedures(nullptr);
    g_Doubles = nullptr;
    g_DeadCopy = 0;
    g_CopyBootSetupFailed = 0;
    g_CopyExtendFailed = 0;
    machine_.reset();
  }

  CopyRunResult Run() {
    HeadlessCopyRunHost host;
    StartCopyRun(&job_, &host);
    messages_ = host.messages();
    percents_ = host.percents();
    return host.result();
  }

  bool TargetEndsCleared() const {
    const std::vector<uint8_t> zeros(63 * 512, 0);
    return machine_->ImageBytes(1, 0, 63 * 512) == zeros &&
           machine_->ImageBytes(1, kDiskBytes - 63 * 512, 63 * 512) == zeros;
  }
  bool TargetUntouched() const {
    return machine_->ImageBytes(1, 0, kDiskBytes) == std::vector<uint8_t>(kDiskBytes, 0xA5);
  }

  std::unique_ptr<coretest::MachineScope> machine_;
  Doubles doubles_;
  CopyJobRecord job_;
  std::vector<std::string> messages_;
  std::vector<int> percents_;
};

// The worker hands every record of both lists its disk's handle, resets the boot status file
// and takes the job's temporary-file size before the copy; a good copy is the only "completed".
TEST_F(CopyRunTest, SuccessfulCopyCompletesWithHandlesInEveryRecord) {
  const auto bootstat = machine_->dir() / "sysroot" / "Windows" / "bootstat.dat";
  std::ofstream(bootstat, std::ios::binary) << std::string(16, '\0');
  doubles_.copyAll = [&](LogicDRIVE *source, LogicDRIVE *target) {
    EXPECT_EQ(source, g_RunningJob.Source);
    EXPECT_EQ(target, g_RunningJob.Target);
    EXPECT_NE(HandleOf(source[0]), nullptr);
    EXPECT_NE(HandleOf(target[0]), nullptr);
    EXPECT_NE(HandleOf(source[0]), HandleOf(target[0]));
    EXPECT_EQ(HandleOf(source[1]), HandleOf(source[0]));
    EXPECT_EQ(HandleOf(target[2]), HandleOf(target[0]));
    EXPECT_EQ(Value(target[3].DiskHandleRef), 0u); // beyond the target count
    EXPECT_EQ(g_EwfTempSizeMB, 1234u);
    EXPECT_EQ(g_SystemDriveLetter.load(), 'C');
    std::ifstream in(bootstat, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes[11], '\x01');
    EXPECT_EQ(SetCopyProgress(150, 100), 1);
    return 1;
  };
  const CopyRunResult result = Run();
  EXPECT_EQ(doubles_.copyAllCalls, 1);
  EXPECT_EQ(result.outcome, CopyOutcome::Completed);
  EXPECT_EQ(result.result, 1);
  EXPECT_TRUE(TargetUntouched());
  EXPECT_EQ(machine_->CountLog("コピーを開始します..."), 1);
  EXPECT_EQ(machine_->CountLog("コピーに成功しました。"), 1);
  EXPECT_EQ(Value(g_RunningJob.Source[0].DiskHandleRef), 0u); // closed handles are not kept
  EXPECT_EQ(GetCopyProgressSink(), nullptr);
}

// The percentage reaches 100 only once the run has flushed its target after a good copy; a
// step that counts all its data done shows 99 until then, and a failed copy never shows 100.
TEST_F(CopyRunTest, HundredPercentOnlyOnceTheTargetIsFlushed) {
  struct Case {
    int copyResult;
    std::vector<int> percents;
  } cases[] = {{1, {50, 99, 100}}, {0, {50, 99}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.copyResult);
    doubles_.copyAll = [&c](LogicDRIVE *, LogicDRIVE *) {
      SetCopyProgress(50, 100);
      SetCopyProgress(100, 100);
      return c.copyResult;
    };
    Run();
    EXPECT_EQ(percents_, c.percents);
  }
}

// The run guards its source: a step that writes it (and does not even look at the answer) is
// refused, the source keeps every byte, and the run fails rather than report a copy.
TEST_F(CopyRunTest, AWriteToTheSourceFailsTheRun) {
  doubles_.copyAll = [](LogicDRIVE *, LogicDRIVE *) {
    auto source = plat::storage::Disk::open(0, {.write = true});
    if (source)
      (void)source->write(0, std::vector<uint8_t>(512, 0x00));
    return 1;
  };
  const CopyRunResult result = Run();
  EXPECT_EQ(result.outcome, CopyOutcome::Failed);
  EXPECT_EQ(result.result, 0);
  EXPECT_EQ(machine_->ImageBytes(0, 0, kDiskBytes), std::vector<uint8_t>(kDiskBytes, 0x5A))
      << "the source changed";
  EXPECT_EQ(machine_->CountLog("コピー元ディスク 0 への書き込みを拒否しました"), 1);
  EXPECT_EQ(machine_->CountLog("copy_run_test.cpp"), 1) << "the refusal names its caller";
  EXPECT_EQ(machine_->CountLog("コピーに成功しました。"), 0);
}

// Every way a run can end: what it reports and what it leaves on the target.
TEST_F(CopyRunTest, OutcomeTable) {
  struct Case {
    const char *name;
    std::function<void(CopyJobRecord &, Doubles &)> arrange;
    CopyOutcome outcome;
    bool endsCleared;
    const char *reasonLine;
  };
  const Case cases[] = {
      {"copy fails", [](CopyJobRecord &, Doubles &d) { d.copyAll = [](auto, auto) { return 0; }; },
       CopyOutcome::Failed, true, "コピーの途中でエラーが発生しました。"},
      {"copy cancelled",
       [](CopyJobRecord &, Doubles &d) {
         d.copyAll = [](auto, auto) {
           g_CopyCancelledByUser = 1;
           return SetCopyProgress(1, 2) == 0 ? 0 : 1;
         };
       },
       CopyOutcome::Cancelled, true, "ユーザーの要求によりコピーを中止しました。"},
      {"boot set-up failed after the data was copied",
       [](CopyJobRecord &, Doubles &d) {
         d.copyAll = [](auto, auto) {
           g_CopyBootSetupFailed = 1;
           return 0;
         };
       },
       CopyOutcome::BootSetupFailed, false, "起動の設定に失敗しました"},
      {"boot set-up failed, copy answered 1",
       [](CopyJobRecord &, Doubles &d) {
         d.copyAll = [](auto, auto) {
           g_CopyBootSetupFailed = 1;
           return 1;
         };
       },
       CopyOutcome::BootSetupFailed, false, "起動の設定に失敗しました"},
      {"a partition stayed at its copied size",
       [](CopyJobRecord &, Doubles &d) {
         d.copyAll = [](auto, auto) {
           g_CopyExtendFailed = 1;
           return 1;
         };
       },
       CopyOutcome::NotExtended, false, "パーティションの拡大に失敗しました。"},
      {"read errors passed over",
       [](CopyJobRecord &j, Doubles &d) {
         j.IgnoreIoErrors = 1;
         d.copyAll = [](LogicDRIVE *s, LogicDRIVE *) {
           std::vector<uint8_t> buffer(512);
           // Beyond the disk's end: the read fails and is passed over without a question.
           return CheckedReadPhysicalSector(HandleOf(s[0]), kDiskSectors, 1, buffer.data(), 512) ==
                          0
                      ? 1
                      : 0;
         };
       },
       CopyOutcome::CopiedWithIoErrors, false, "エラーを無視してコピーを続行しました。"},
      {"stopped after an error but answered 1",
       [](CopyJobRecord &, Doubles &d) {
         d.copyAll = [](auto, auto) {
           g_CopyAbortedByIoError = 1;
           return 1;
         };
       },
       CopyOutcome::Failed, false, "コピーの途中でエラーが発生しました。"},
      {"add-copy task list fails",
       [](CopyJobRecord &, Doubles &d) {
         d.taskCount = 2;
         d.tasks = [](int count) { return count == 2 ? 0 : 1; };
       },
       CopyOutcome::Failed, false, "コピーの途中でエラーが発生しました。"},
      {"heads differ with resize set",
       [](CopyJobRecord &j, Doubles &) {
         j.DiskTable[1].TracksPerCylinder = 16;
         j.Resize = 1;
       },
       CopyOutcome::Failed, true, "コピーの途中でエラーが発生しました。"},
      {"target does not open", [](CopyJobRecord &j, Doubles &) { j.TargetDisk = 7; },
       CopyOutcome::Failed, false, "コピーの途中でエラーが発生しました。"},
      {"source equals target", [](CopyJobRecord &j, Doubles &) { j.TargetDisk = 0; },
       CopyOutcome::Failed, false, "コピーの途中でエラーが発生しました。"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange(job_, doubles_);
    const CopyRunResult result = Run();
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.targetEndsCleared, c.endsCleared ? 1 : 0);
    if (c.endsCleared) {
      EXPECT_TRUE(TargetEndsCleared());
      // Only the ends: the middle keeps what it had.
      EXPECT_EQ(machine_->ImageBytes(1, 63 * 512, 512), std::vector<uint8_t>(512, 0xA5));
    } else {
      EXPECT_TRUE(TargetUntouched());
    }
    EXPECT_EQ(machine_->CountLog("コピーを完了できませんでした。"), 1);
    EXPECT_EQ(machine_->CountLog("コピーに成功しました。"), 0);
    EXPECT_GE(machine_->CountLog(c.reasonLine), 1);
    // The source is never written.
    EXPECT_EQ(machine_->ImageBytes(0, 0, kDiskBytes), std::vector<uint8_t>(kDiskBytes, 0x5A));
  }
}

// Which procedure runs: the task list when it has entries, the whole-disk copy only in the
// Windows PE build with /DEADCOPY and matching geometry, the partition copy otherwise.
TEST_F(CopyRunTest, CopyChoice) {
  ASSERT_NE(g_IsWindowsPE, 0);
  struct Case {
    const char *name;
    int taskCount, deadCopy;
    uint32_t targetHeads;
    uint8_t geometryDiffers, resize;
    int copyAll, dead, tasks;
  } cases[] = {
      {"partition copy", 0, 0, 255, 0, 0, 1, 0, 0},
      {"whole-disk copy", 0, 1, 255, 0, 0, 0, 1, 0},
      {"whole-disk copy with other heads but geometry flag", 0, 1, 16, 1, 0, 0, 1, 0},
      {"other heads without resize: partition copy", 0, 1, 16, 0, 0, 1, 0, 0},
      {"other heads with resize: nothing", 0, 0, 16, 0, 1, 0, 0, 0},
      {"task list first", 3, 1, 255, 0, 0, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    doubles_ = Doubles{};
    doubles_.taskCount = c.taskCount;
    g_DeadCopy = c.deadCopy;
    job_.DiskTable[1].TracksPerCylinder = c.targetHeads;
    job_.GeometryDiffers = c.geometryDiffers;
    job_.Resize = c.resize;
    std::memcpy(&g_RunningJob, &job_, sizeof job_);
    plat::clear_recorded();
    const int answer = RunCopy();
    EXPECT_EQ(answer, c.copyAll + c.dead + c.tasks == 1 ? 1 : 0);
    EXPECT_EQ(doubles_.copyAllCalls, c.copyAll);
    EXPECT_EQ(doubles_.deadCopyCalls, c.dead);
    EXPECT_EQ(doubles_.taskCalls, c.tasks);
    const auto asked = plat::recorded();
    if (c.copyAll + c.dead + c.tasks == 0) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].question.text, "ヘッド数が異なるためコピーできません。");
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// A host that starts the worker when it chooses and sees the end only after the join.
class SteppedHost : public CopyRunHost {
public:
  std::atomic<bool> finishedOnWorker{false};
  std::thread::id finishedThread;
  bool startedBeforeGo = false;
  CopyRunResult result;
  std::function<void()> beforeStart;
  void SetCopyPercent(int) override {}
  void RunModal(CopyRunControl &run) override {
    if (beforeStart)
      beforeStart();
    startedBeforeGo = run.WorkerStarted();
    EXPECT_TRUE(run.StartWorker());
    EXPECT_FALSE(run.StartWorker()); // once only
    result = run.JoinWorker();
    EXPECT_TRUE(finishedOnWorker.load());
  }
  void OnWorkerFinished() override {
    finishedThread = std::this_thread::get_id();
    finishedOnWorker = true;
  }
};

TEST_F(CopyRunTest, HostDecidesWhenTheWorkerStartsAndGetsTheOutcomeAfterTheJoin) {
  std::atomic<bool> copied{false};
  doubles_.copyAll = [&](auto, auto) {
    copied = true;
    AppendCopyMessage("line\r\n");
    return 1;
  };
  SteppedHost host;
  host.beforeStart = [&] { EXPECT_FALSE(copied.load()); };
  StartCopyRun(&job_, &host);
  EXPECT_FALSE(host.startedBeforeGo);
  EXPECT_TRUE(copied.load());
  EXPECT_NE(host.finishedThread, std::this_thread::get_id());
  EXPECT_EQ(host.result.outcome, CopyOutcome::Completed);
  EXPECT_EQ(machine_->CountLog(">> line"), 1);
}

// A host that never starts the worker ends the run without touching a disk; one that returns
// without joining still has the worker joined before StartCopyRun answers.
TEST_F(CopyRunTest, RunEndsJoinedWhateverTheHostDoes) {
  struct NeverStarts : CopyRunHost {
    CopyRunResult result;
    void SetCopyPercent(int) override {}
    void RunModal(CopyRunControl &run) override { result = run.JoinWorker(); }
  } never;
  StartCopyRun(&job_, &never);
  EXPECT_EQ(never.result.outcome, CopyOutcome::NotRun);
  EXPECT_EQ(doubles_.copyAllCalls, 0);

  std::atomic<bool> done{false};
  doubles_.copyAll = [&](auto, auto) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    return 1;
  };
  struct Leaves : CopyRunHost {
    void SetCopyPercent(int) override {}
    void RunModal(CopyRunControl &run) override { run.StartWorker(); }
  } leaves;
  StartCopyRun(&job_, &leaves);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(GetCopyProgressSink(), nullptr);
}

// A run starts with a clean state: an earlier cancel, stop, error code or I/O error count does
// not carry over, and the job's ignore choice is taken.
TEST_F(CopyRunTest, RunStateIsResetFromTheJob) {
  g_CopyCancelledByUser = 1;
  g_CopyAbortedByIoError = 1;
  g_CopyErrorCode = 4;
  g_CopyReadErrorCount = 9;
  g_IgnoreIoErrors = 0;
  job_.IgnoreIoErrors = 1;
  doubles_.copyAll = [](auto, auto) {
    EXPECT_EQ(g_CopyCancelledByUser.load(), 0u);
    EXPECT_EQ(g_CopyAbortedByIoError.load(), 0u);
    EXPECT_EQ(g_CopyErrorCode.load(), 0u);
    EXPECT_EQ(g_IgnoreIoErrors.load(), 1);
    return 1;
  };
  EXPECT_EQ(Run().outcome, CopyOutcome::Completed);
}

// Partitions the planning of an unattended copy left out of the source disk's copy are logged
// at level 4, shown as progress lines and listed in the result; those of other disks are not.
TEST_F(CopyRunTest, DroppedPartitionsShowInTheResult) {
  std::memset(g_DroppedPartitions, 0, sizeof g_DroppedPartitions);
  g_DroppedPartitions[0].DiskByte = 0x80;
  g_DroppedPartitions[0].Id = 3;
  g_DroppedPartitions[0].DriveLetter = 'E';
  g_DroppedPartitions[0].StartSector = 4096;
  g_DroppedPartitions[0].SectorCount = 8192;
  g_DroppedPartitions[1].DiskByte = 0x82; // another disk's planning
  g_DroppedPartitions[1].Id = 9;
  g_DroppedPartitionCount = 2;
  const CopyRunResult result = Run();
  g_DroppedPartitionCount = 0;
  EXPECT_EQ(result.outcome, CopyOutcome::Completed);
  ASSERT_EQ(result.dropped.size(), 1u);
  EXPECT_EQ(result.dropped[0].id, 3);
  EXPECT_EQ(result.dropped[0].letter, 'E');
  EXPECT_EQ(result.dropped[0].start, 4096u);
  EXPECT_EQ(result.dropped[0].length, 8192u);
  const std::string line = "ID 3, E: (4096, 8192)";
  int errors = 0;
  for (const auto &logged : machine_->LogLines())
    if (logged.find(line) != std::string::npos && logged.find(" e]") != std::string::npos)
      ++errors;
  EXPECT_EQ(errors, 1);
  ASSERT_FALSE(messages_.empty());
  EXPECT_NE(messages_[0].find(line), std::string::npos);
  EXPECT_EQ(machine_->CountLog("ID 9"), 0);
}

// No boot status file: nothing happens, the copy goes on.
TEST_F(CopyRunTest, MissingBootStatusFileIsIgnored) {
  ResetBootStatus();
  EXPECT_FALSE(std::filesystem::exists(machine_->dir() / "sysroot" / "Windows" / "bootstat.dat"));
  EXPECT_EQ(Run().outcome, CopyOutcome::Completed);
}

// Every outcome but a completed copy has a reason and a message for the window.
TEST(CopyOutcomeTexts, OnlyCompletedHasNoStopReport) {
  for (CopyOutcome o :
       {CopyOutcome::NotRun, CopyOutcome::Failed, CopyOutcome::Cancelled,
        CopyOutcome::BootSetupFailed, CopyOutcome::CopiedWithIoErrors, CopyOutcome::NotExtended}) {
    const CopyOutcomeTexts t = GetCopyOutcomeTexts(o);
    EXPECT_STREQ(t.resultLine, "コピーを完了できませんでした。");
    EXPECT_NE(t.reasonLine, nullptr);
    EXPECT_NE(t.messageText, nullptr);
  }
  const CopyOutcomeTexts done = GetCopyOutcomeTexts(CopyOutcome::Completed);
  EXPECT_STREQ(done.resultLine, "コピーに成功しました。");
  EXPECT_EQ(done.messageText, nullptr);
  EXPECT_STREQ(GetCopyOutcomeTexts(CopyOutcome::Cancelled).messageText, "コピーを中止しました。");
  EXPECT_STREQ(GetCopyOutcomeTexts(CopyOutcome::Failed).messageText,
               "コピーの途中でエラーが発生しました。");
}

} // namespace
