// Tests of the first wizard page in the Windows build: the disk of the running Windows is chosen
// as source once, on the first activation, and Next needs room for the source protection's
// temporary file on the system drive.
#include <QTest>

#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/diskviews/duplora_dlg.h"
#include "duplora/app/diskviews/tests/diskviews_test_env.h"
#include "duplora/base/option_settings.h"

namespace {

using dvtest::GptDataDisk;
using dvtest::MbrDataDisk;

class FakeSheet : public CWizardSheet {
public:
  void GoBack() override {}
  void GoNext() override { ++nexts; }
  void ApplyButtonState(unsigned state) override { states.push_back(state); }
  int GetActiveIndex() const override { return 0; }
  bool SetActivePage(int) override { return true; }
  int nexts = 0;
  std::vector<unsigned> states;
};

class DuploraDlgWinTest : public dvtest::MachineTest {
protected:
  void SetUp() override { g_WizardButtonState = 0xFFFFFFFFu; }
  void TearDown() override {
    page_.reset();
    sheet_.reset();
    g_EwfTempSizeMB = 4096;
    dvtest::MachineTest::TearDown();
  }
  void MakePage() {
    sheet_ = std::make_unique<FakeSheet>();
    page_ = std::make_unique<CDuploraDlg>();
  }
  std::unique_ptr<FakeSheet> sheet_;
  std::unique_ptr<CDuploraDlg> page_;
};

TEST_F(DuploraDlgWinTest, RunningWindowsDiskIsChosenOnce) {
  Build({GptDataDisk(), MbrDataDisk(), GptDataDisk(), MbrDataDisk(), GptDataDisk()});
  CLogicDiskInfo *system = FindLogicDiskInfo(4);
  system->m_SystemPartition = system->m_Partitions.back().get();
  MakePage();
  page_->OnSetActive();
  EXPECT_EQ(page_->m_SourceDisk, 4);
  EXPECT_EQ(page_->SourceView()->Rows().m_SelectedRow, 4);
  EXPECT_EQ(page_->SourceView()->Rows().m_TopRow, 2); // scrolled into view
  EXPECT_EQ(page_->TargetView()->SourceRow(), 4);
  EXPECT_EQ(sheet_->states, (std::vector<unsigned>{7}));

  // The user picks another source; coming back to the page keeps it.
  page_->SourceView()->OnVScroll(kSbTop, 0);
  QTest::mouseClick(page_->SourceView()->viewport(), Qt::LeftButton, {}, QPoint(40, 30));
  EXPECT_EQ(page_->m_SourceDisk, 0);
  page_->OnSetActive();
  EXPECT_EQ(page_->m_SourceDisk, 0);
}

TEST_F(DuploraDlgWinTest, NextNeedsRoomForTheTemporaryFile) {
  Build({GptDataDisk(), GptDataDisk()});
  // The source's data volume stands for the system drive, with 300 MiB free.
  const char system = 'C';
  bool found = false;
  for (LogicDRIVE &d : g_LogicDriveTable) {
    if (d.DiskByte == 0x80 && d.DriveLetter != 0) {
      d.DriveLetter = static_cast<uint8_t>(system);
      d.FreeSectors = 300 * 2048;
      found = true;
      break;
    }
  }
  ASSERT_TRUE(found);
  for (unsigned room : {4096u, 50u}) {
    g_EwfTempSizeMB = room;
    plat::clear_recorded();
    MakePage();
    page_->m_SourceDisk = 0;
    page_->m_TargetDisk = 1;
    page_->OnWizardNext();
    const auto asked = plat::recorded();
    if (room == 4096u) {
      EXPECT_EQ(sheet_->nexts, 0);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_NE(asked[0].question.text.find("一時ファイルのために必要なドライブの空き容量"),
                std::string::npos);
    } else {
      EXPECT_EQ(sheet_->nexts, 1);
      EXPECT_TRUE(asked.empty());
    }
    page_.reset();
    sheet_.reset();
  }
}

} // namespace
