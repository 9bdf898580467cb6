// The Windows build's Finish on the layout page: before anything else, each live source volume
// the layout copies must be one whose protection can start.
#include <cstring>

#include <gtest/gtest.h>

#include "duplora/app/command_line.h"
#include "duplora/app/layoutpage/layout_check.h"
#include "duplora/app/layoutpage/layout_model.h"
#include "duplora/app/message_box.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/tests/core_test_machine.h"

namespace {

// A volume that can be protected (the check finds nothing that stops its protection) lets the
// Finish go on to its next steps: here the guard of the copy's disks, which refuses a copy whose
// source and target are one disk.
TEST(WizardFinishWindowsBuild, ProtectableSourceVolumeLetsTheFinishGoOn) {
  coretest::MachineScope machine("win_wizard_finish_protectable");
  CTargetLayoutModel model;
  std::memset(model.source, 0, sizeof model.source);
  LogicDRIVE &volume = model.source[0];
  volume.Id = 7;
  volume.PartitionType = 7;
  volume.DriveLetter = 'Q'; // no such volume on the machine: nothing stops its protection
  volume.FileSystem = 5;
  volume.UsedSectors = 2048;
  volume.StartSector = 2048;
  volume.SectorCount = 8192;
  model.sourceCount = 1;
  model.sourceDisk = 0;
  model.targetDisk = 0;
  const int32_t savedCount = g_TargetLayoutCount;
  const LogicDRIVE savedFirst = g_TargetLayout[0];
  const int savedReplace = g_ReplaceTargetLayout;
  g_TargetLayout[0] = volume;
  g_TargetLayoutCount = 1;
  g_ReplaceTargetLayout = 0;
  int shown = 0;
  const LayoutShow show = [&shown](LayoutMsg, const std::string &) {
    ++shown;
    return kIdYes;
  };
  EXPECT_EQ(StartCopyFromWizard(model, show, {}), 0);
  EXPECT_EQ(machine.CountLog("コピー元とコピー先が同じディスク 0 です。"), 1)
      << "the Finish stopped at the protection check of a protectable volume";
  g_TargetLayout[0] = savedFirst;
  g_TargetLayoutCount = savedCount;
  g_ReplaceTargetLayout = savedReplace;
}

} // namespace
