// The countdown dialog's tests: a disk map with two named disks and the copy's steps as doubles.
#pragma once

#include "duplora/app/ui/schedule_countdown_dlg.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QPushButton>

#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/partition_records.h"

namespace uitest {

// A disk of the disk map with a model and partitions carrying these letters (0: none).
inline void PutDisk(unsigned number, const std::string &model,
                    const std::vector<char16_t> &letters) {
  auto disk = std::make_unique<CLogicDiskInfo>();
  disk->m_DiskNumber = static_cast<uint8_t>(number);
  disk->m_Model = model;
  for (char16_t letter : letters) {
    auto partition = std::make_unique<CLogicPartitionInfo>();
    partition->m_DriveLetter = letter;
    disk->m_Partitions.push_back(std::move(partition));
  }
  // The map takes ownership, and a disk already stored under this number is replaced. The number
  // is cut to 8 bits, so it must stay within 0 to 255: 256 would land on disk 0.
  GetLogicDiskMap().m_Disks[static_cast<uint8_t>(number)] = std::move(disk);
}

class ScheduleCountDownTest : public uitest::UiMachineTest {
protected:
  void SetUp() override {
    UiMachineTest::SetUp();
    GetLogicDiskMap().Clear();
    PutDisk(0, "Source SSD 512GB", {u'C', 0});
    // The partition without a letter and the lowercase letter are there for the letter list, which
    // reads "D: E: ".
    PutDisk(1, "Target HDD 1TB", {u'D', 0, u'e'});
    g_SourceDiskNumber = 0;
    g_TargetDiskNumber = 1;
    g_SettingsFileMode = 0;
    calls_ = 0;
    ScheduleCopySteps steps;
    // The step reads identityOk_ when it is called, so a test can still change it after SetUp.
    steps.checkDiskIdBeforeCopy = [this] { return identityOk_ ? 1 : 0; };
    steps.startCopyJob = [this](int source, int target) {
      // Counts and records the request, then reports a completed copy without touching a disk.
      ++calls_;
      copied_ = {source, target};
      CopyRunResult result;
      result.outcome = CopyOutcome::Completed;
      result.result = 1;
      return result;
    };
    SetScheduleCopySteps(steps);
  }
  void TearDown() override {
    // The steps hold a pointer to this fixture, so they must be replaced before it is destroyed.
    SetScheduleCopySteps({});
    GetLogicDiskMap().Clear();
    UiMachineTest::TearDown();
  }

  bool identityOk_ = true;
  int calls_ = 0;
  // No disk has the number -1, so an untouched pair differs from a copy of disk 0 to disk 1.
  std::pair<int, int> copied_{-1, -1};
};

} // namespace uitest
