// The progress window's tests: the end model with its window steps recorded, and a copy job
// between the two disks of the test machine with copy procedures the test supplies.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "duplora/app/ui/progress_end.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_run.h"

namespace uitest {

// The end model with the window's steps recorded.
class RecordingEndModel : public CProgressEndModel {
public:
  // Every countdown returns this answer, so a test that wants another one sets it before the model
  // runs.
  int countdownAnswer = kIdOk;
  // One entry per countdown, holding its seconds; an empty list means that no countdown was asked
  // for.
  std::vector<int> countdowns;
  std::vector<std::string> lines;
  std::vector<int> copyBar, tempBar;
  int tempTimerStops = 0;

protected:
  int RunShutdownCountdown(int seconds) override {
    countdowns.push_back(seconds);
    return countdownAnswer;
  }
  void AppendLine(const std::string &line) override { lines.push_back(line); }
  void SetCopyBar(int percent) override { copyBar.push_back(percent); }
  void SetTempFileBar(int percent) override { tempBar.push_back(percent); }
  void StopTempFileTimer() override { ++tempTimerStops; }
};

inline CopyRunResult ResultOf(CopyOutcome outcome) {
  CopyRunResult result;
  result.outcome = outcome;
  // Only Completed gives 1; every other outcome gives 0, so the two fields cannot disagree.
  result.result = outcome == CopyOutcome::Completed ? 1 : 0;
  return result;
}

// The copy procedure of the runs below.
inline std::function<int(LogicDRIVE *, LogicDRIVE *)> g_CopyDouble;
inline int CopyAllDouble(LogicDRIVE *source, LogicDRIVE *target) {
  // With no function set the copy returns 1 and touches neither disk.
  return g_CopyDouble ? g_CopyDouble(source, target) : 1;
}

class ProgressTest : public UiMachineTest {
protected:
  void SetUp() override {
    UiMachineTest::SetUp();
    g_ShutdownAfterCopy = 0;
    g_CommandLineMode = 0;
    g_CopyDouble = nullptr;
    CopyRunProcedures procedures;
    procedures.copyAllPartition = CopyAllDouble;
    // Both procedures lead to the same double, so a test's function runs whichever of the two is
    // called.
    procedures.deadCopyAllWithWriter = CopyAllDouble;
    SetCopyRunProcedures(&procedures);
    // Must come before the assignments below; the fields they leave out stay zero.
    std::memset(&job_, 0, sizeof job_);
    job_.Version = 3;
    job_.SourceDisk = 0;
    job_.TargetDisk = 1;
    job_.SourceCount = 1;
    job_.TargetCount = 1;
    for (int d = 0; d < 2; ++d) {
      // Disk 0 gets 0x80 and disk 1 gets 0x81.
      job_.DiskTable[d].DiskByte = static_cast<uint16_t>(0x80 + d);
      job_.DiskTable[d].TracksPerCylinder = 255;
      job_.DiskTable[d].SectorsPerTrack = 63;
      job_.DiskTable[d].BytesPerSector = 512;
      // 4 << 20 is 4194304 bytes, which makes 8192 sectors of 512 bytes, less than one cylinder of
      // 255 * 63 = 16065 sectors.
      job_.DiskTable[d].TotalSectors = (4 << 20) / 512;
    }
  }
  void TearDown() override {
    // The procedures and flags are global and outlive the fixture, so they are put back for the
    // next test. The cancel and I/O error flags are cleared here and not in SetUp.
    SetCopyRunProcedures(nullptr);
    g_CopyDouble = nullptr;
    g_ShutdownAfterCopy = 0;
    g_CommandLineMode = 0;
    g_CopyCancelledByUser = 0;
    g_CopyAbortedByIoError = 0;
    UiMachineTest::TearDown();
  }

  CopyJobRecord job_;
};

} // namespace uitest
