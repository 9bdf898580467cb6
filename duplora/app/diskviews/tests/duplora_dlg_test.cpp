// Tests of the first wizard page on fixture machines: the wizard buttons follow the choice, Next
// refuses the pairs that cannot be copied with their messages, warns about BitLocker and moves
// on, gives letterless GPT data partitions temporary letters without writing the source, and
// pictures of the page empty, filled and after a refusal.
#include "duplora/app/diskviews/duplora_dlg.h"

#include <QCheckBox>
#include <QTest>
#include <fstream>
#include <iterator>

#include "duplora/app/app_startup.h"
#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/diskviews/tests/diskviews_test_env.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "platform/letters.h"

namespace {

using dvtest::Content;
using dvtest::FixtureDisk;
using dvtest::GptDataDisk;
using dvtest::MbrDataDisk;
using dvtest::Part;

constexpr int H = kDiskCardHeight;

// Stands in for the real wizard sheet and records what the page asks of it, so no other page is
// needed. It reports page 0 as active and accepts a page change without making one.
class FakeSheet : public CWizardSheet {
public:
  void GoBack() override { ++backs; }
  void GoNext() override { ++nexts; }
  void ApplyButtonState(unsigned state) override { states.push_back(state); }
  int GetActiveIndex() const override { return 0; }
  bool SetActivePage(int) override { return true; }
  int nexts = 0;
  int backs = 0;
  // Button states in the order they were applied. Comparing the whole list also shows that a state
  // was not applied twice in a row.
  std::vector<unsigned> states;
};

class DuploraDlgTest : public dvtest::MachineTest {
protected:
  void SetUp() override {
    // A value that equals neither 7 nor 1, the states expected below, so a state left by an
    // earlier test cannot pass for the current one.
    g_WizardButtonState = 0xFFFFFFFFu;
    theApp.TempLetterMask = 0;
  }
  void TearDown() override {
    // The page goes first: its lists point to disk objects that the base TearDown clears from the
    // disk map, and it was made while this sheet was in place.
    page_.reset();
    sheet_.reset();
    theApp.TempLetterMask = 0;
    dvtest::MachineTest::TearDown();
  }
  // Call this after the disk model is built, because the page's lists take their disks from it.
  // The sheet is made before the page, and the first test checks that g_Wizard then points to it.
  void MakePage() {
    sheet_ = std::make_unique<FakeSheet>();
    page_ = std::make_unique<CDuploraDlg>();
  }
  // Clicks the card of `row` in the list.
  void ClickCard(CDiskListView *view, int row) {
    // The y position is relative to the scrolled view: row 3 with top row 1 is clicked at 2 * H +
    // 30. The row must already be visible, as nothing is scrolled here.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      QPoint(60, (row - view->Rows().m_TopRow) * H + 30));
  }
  // The source comes first because the target list takes no click without one, and a new source
  // clears the target. Target rows leave out the source disk: Choose(0, 0) on two disks picks disk
  // 0 as source and disk 1 as target.
  void Choose(int sourceRow, int targetRow) {
    ClickCard(page_->SourceView(), sourceRow);
    ClickCard(page_->TargetView(), targetRow);
  }
  // Texts of the questions and boxes asked so far.
  static std::vector<std::string> Asked() {
    std::vector<std::string> texts;
    for (const auto &r : plat::recorded())
      texts.push_back(r.question.text);
    return texts;
  }
  // Hashes the whole image file. std::hash promises equal results only within one run of the
  // program, so compare digests taken in the same test and never store them.
  std::string ImageDigest(int disk) const {
    std::ifstream in(machine_->Image(disk), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::to_string(std::hash<std::string>()(all));
  }

  std::unique_ptr<FakeSheet> sheet_;
  std::unique_ptr<CDuploraDlg> page_;
};

TEST_F(DuploraDlgTest, NextFollowsTheChosenPair) {
  Build({GptDataDisk(), MbrDataDisk(), GptDataDisk()});
  // Disk 0 holds the running Windows: the Windows PE build still chooses nothing by itself.
  FindLogicDiskInfo(0)->m_SystemPartition = FindLogicDiskInfo(0)->m_Partitions.back().get();
  MakePage();
  ASSERT_EQ(g_Wizard, sheet_.get());
  EXPECT_EQ(page_->OnSetActive(), 1);
  EXPECT_EQ(sheet_->states, (std::vector<unsigned>{7}));
  EXPECT_EQ(page_->m_SourceDisk, -1);
  EXPECT_EQ(page_->SourceView()->Rows().m_SelectedRow, -1);
  FindLogicDiskInfo(0)->m_SystemPartition = nullptr;

  ClickCard(page_->SourceView(), 1);
  EXPECT_EQ(page_->m_SourceDisk, 1);
  EXPECT_EQ(page_->m_ButtonState, kFirstPageIncomplete);
  ClickCard(page_->TargetView(), 1); // disks 0 and 2 are left: row 1 is disk 2
  EXPECT_EQ(page_->m_TargetDisk, 2);
  EXPECT_EQ(page_->m_ButtonState, kFirstPageReady);
  // Choosing the source left the state at 7, so nothing was applied again; only the target's click
  // added the 1.
  EXPECT_EQ(sheet_->states, (std::vector<unsigned>{7, 1}));

  // Another source clears the target and disables Next again.
  ClickCard(page_->SourceView(), 0);
  EXPECT_EQ(page_->m_SourceDisk, 0);
  EXPECT_EQ(page_->m_TargetDisk, -1);
  EXPECT_EQ(page_->TargetView()->Rows().m_SelectedRow, -1);
  EXPECT_EQ(sheet_->states, (std::vector<unsigned>{7, 1, 7}));

  // With disk 0 as source the target rows are disks 1 and 2, so row 0 is disk 1, the MBR disk.
  // That is why the target style is expected to be 0 further down.
  ClickCard(page_->TargetView(), 0);
  // OnWizardNext returns -1 here although the pair is accepted, and also when a pair is refused.
  // The sheet's count of GoNext calls tells the two apart.
  EXPECT_EQ(page_->OnWizardNext(), -1);
  EXPECT_EQ(sheet_->nexts, 1);
  EXPECT_EQ(g_SourceDiskNumber, 0);
  EXPECT_EQ(g_TargetDiskNumber, 1);
  EXPECT_EQ(GetCopyOptions()->m_SourceDisk, 0);
  EXPECT_EQ(GetCopyOptions()->m_TargetDisk, 1);
  EXPECT_EQ(g_SourceIsGpt, 1);
  EXPECT_EQ(g_TargetIsGpt.load(), 0);
  EXPECT_EQ(g_DeadCopy, 0);
  EXPECT_TRUE(Asked().empty());
}

TEST_F(DuploraDlgTest, OptionPageBoxAndCancel) {
  Build({GptDataDisk(), GptDataDisk()});
  MakePage();
  EXPECT_EQ(page_->GetShowOptionPage(), 0);
  auto *box = page_->findChild<QCheckBox *>(QStringLiteral("1054"));
  ASSERT_NE(box, nullptr);
  page_->show();
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_EQ(page_->GetShowOptionPage(), 1);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_EQ(page_->GetShowOptionPage(), 0);

  // Written after Build, which creates a new machine folder. The two entries serve the two cancels
  // in turn: the first is answered no and gives 0, the second yes and gives 1, although both ask
  // the same question.
  std::ofstream(machine_->dir() / "answers.json")
      << R"([{"match": "終了しますか", "answer": "no"}, {"match": "", "answer": "yes"}])";
  EXPECT_EQ(page_->OnQueryCancel(), 0);
  EXPECT_EQ(page_->OnQueryCancel(), 1);
  EXPECT_EQ(Asked(), (std::vector<std::string>(2, kQuitQuestionText)));
}

// Each pair that cannot be copied is refused with its own message, before the wizard moves.
TEST_F(DuploraDlgTest, RefusedPairs) {
  FixtureDisk specialOnly = GptDataDisk();
  // Keeps only the EFI system and Microsoft reserved partitions, so there is nothing to copy.
  specialOnly.image.partitions = {Part(8, "ef00"), Part(16, "0c01")};
  specialOnly.contents = {{0, Content::Fat32}};
  FixtureDisk refs = GptDataDisk();
  // The NTFS partition beside the ReFS one makes sure there is something to copy, so the refusal
  // can only come from ReFS. The contents are replaced as well because their indexes refer to this
  // new partition list.
  refs.image.partitions = {Part(16, "0700"), Part(16, "0700")};
  refs.contents = {{0, Content::Ntfs}, {1, Content::Refs}};
  FixtureDisk dynamic = MbrDataDisk();
  // MBR type 42 marks a dynamic disk.
  dynamic.image.partitions = {Part(32, "42")};

  struct Case {
    const char *name;
    std::vector<FixtureDisk> disks;
    int source, target; // disk numbers; -1 none chosen
    const char *message;
    std::function<void()> prepare; // after the images, before the model
  } cases[] = {
      {"none chosen",
       {GptDataDisk(), GptDataDisk()},
       0,
       -1,
       "コピー元、コピー先ディスクを選択",
       {}},
      {"4096-byte source",
       {GptDataDisk(80, 4096), GptDataDisk()},
       0,
       1,
       "[コピー元のセクターサイズ : 4096バイト]",
       {}},
      {"4096-byte target",
       {GptDataDisk(), GptDataDisk(80, 4096)},
       0,
       1,
       "[コピー先のセクターサイズ : 4096バイト]",
       {}},
      {"MBR source without signature",
       {MbrDataDisk(), GptDataDisk()},
       0,
       1,
       "GUIDが設定されていません",
       [this] {
         // The four-byte disk signature of an MBR starts at byte 440; zeros mean that none is set.
         machine_->PutImageBytes(0, 440, {0, 0, 0, 0});
       }},
      {"special partitions only",
       {specialOnly, GptDataDisk()},
       0,
       1,
       "コピー可能なパーティションがありません",
       {}},
      {"ReFS on the source", {refs, GptDataDisk()}, 0, 1, "ReFSパーティションを含むディスク", {}},
      {"dynamic source",
       {dynamic, GptDataDisk()},
       0,
       1,
       "ディスク 0 はダイナミックパーティション",
       {}},
      {"damaged source",
       {GptDataDisk(), GptDataDisk()},
       0,
       1,
       "コピー元ディスクにエラーがあります",
       [this] {
         // The primary GPT header is in the second sector, the backup in the last one of the 64
         // MiB image. Byte 40 lies in the range covered by the header's checksum, and both copies
         // are changed so that neither can stand in for the other.
         for (uint64_t at : {512ull + 40, (64ull << 20) - 512 + 40})
           machine_->PutImageBytes(0, at, {0x5A});
       }},
      {"one device under two numbers",
       {GptDataDisk(), GptDataDisk()},
       0,
       1,
       "同じディスク番号",
       [this] {
         // The old image is removed first, since a hard link cannot be created over an existing
         // name. Afterwards disks 0 and 1 are the same file.
         std::filesystem::remove(machine_->Image(1));
         std::filesystem::create_hard_link(machine_->Image(0), machine_->Image(1));
       }},
      {"target runs Windows",
       {GptDataDisk(), GptDataDisk()},
       0,
       1,
       "ディスク 1 は起動中の Windows を含んでいるため",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The model is not built yet, so that prepare can still change the images before they are
    // read.
    Build(c.disks, {}, false);
    if (c.prepare)
      c.prepare();
    // Build reset the machine before prepare ran, so it is reset again before the model reads the
    // changed images.
    plat::reset_machine();
    ASSERT_EQ(EnumerateDisks(), 1);
    RebuildDriveTables();
    // This mark lives in the disk model, not in the image, so it can only be set after the model
    // is built and does not fit into prepare.
    if (std::string(c.name) == "target runs Windows")
      FindLogicDiskInfo(1)->m_SystemPartition = FindLogicDiskInfo(1)->m_Partitions.back().get();
    plat::clear_recorded();
    MakePage();
    // The numbers are set directly instead of by clicks, which also allows a source without a
    // target (-1).
    page_->m_SourceDisk = c.source;
    page_->m_TargetDisk = c.target;
    EXPECT_EQ(page_->OnWizardNext(), -1);
    EXPECT_EQ(sheet_->nexts, 0);
    const auto asked = Asked();
    // Exactly one message: the first reason found ends the checks.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find(c.message), std::string::npos) << asked[0];
    // Released before the next Build clears the disk objects that the lists point to.
    page_.reset();
    sheet_.reset();
  }
}

// A 4096-byte source is refused for its sectors before its signature or partitions are looked
// at; a dynamic target is no reason to refuse.
TEST_F(DuploraDlgTest, DynamicTargetIsAccepted) {
  FixtureDisk dynamic = MbrDataDisk();
  dynamic.image.partitions = {Part(32, "42")};
  Build({GptDataDisk(), dynamic});
  MakePage();
  Choose(0, 0);
  page_->OnWizardNext();
  EXPECT_EQ(sheet_->nexts, 1);
  EXPECT_TRUE(Asked().empty());
}

TEST_F(DuploraDlgTest, BitLockerIsWarnedOnceAndTheWizardGoesOn) {
  FixtureDisk locked = GptDataDisk();
  locked.image.partitions = {Part(16, "0700"), Part(16, "0700"), Part(16, "0700")};
  locked.contents = {{0, Content::Ntfs}, {1, Content::BitLocker}, {2, Content::BitLocker}};
  Build({locked, GptDataDisk()});
  MakePage();
  Choose(0, 0);
  page_->OnWizardNext();
  EXPECT_EQ(sheet_->nexts, 1);
  const auto asked = Asked();
  // Two locked partitions give one warning for the disk, while the log has a line for each of
  // them.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("ディスク0 は暗号化（BitLocker、デバイスの暗号化）が"),
            std::string::npos);
  EXPECT_EQ(machine_->CountLog("ドライブをBitLockerドライブと判定"), 2);
}

// Letterless basic data partitions with the no-default-letter attribute get letters through
// DiskPart; the others do not; the source disk's bytes stay as they were.
TEST_F(DuploraDlgTest, TemporaryLettersOfAGptSource) {
  constexpr uint64_t kNoLetter = 0x8000000000000000ull;
  FixtureDisk source = GptDataDisk();
  // Partitions 1 and 2 carry the attribute and need temporary letters. Partition 3 is plain NTFS
  // with a letter of its own, and partition 4 has no file system stamped into it.
  source.image.partitions = {Part(8, "ef00"), Part(8, "0700", kNoLetter),
                             Part(8, "0700", kNoLetter), Part(8, "0700"), Part(8, "0700")};
  source.contents = {
      {0, Content::Fat32}, {1, Content::Ntfs}, {2, Content::Ntfs}, {3, Content::Ntfs}};
  Build({source, GptDataDisk()});
  const std::string before = ImageDigest(0);
  const uint32_t lettersBefore = plat::letters::logical_drives();
  // Kept only to compare addresses. The rebuild replaces the object, so this pointer must not be
  // followed after OnWizardNext.
  CLogicDiskInfo *oldObject = FindLogicDiskInfo(0);
  MakePage();
  Choose(0, 0);
  page_->OnWizardNext();
  EXPECT_EQ(sheet_->nexts, 1);
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("ドライブレターのないパーティションがあります"), std::string::npos);
  EXPECT_EQ(machine_->CountLog("スクリプトファイルを削除"), 2);
  // Bits set now but not before are the letters given out by this step; the mask in theApp must
  // hold exactly these.
  const uint32_t added = plat::letters::logical_drives() & ~lettersBefore;
  EXPECT_EQ(__builtin_popcount(added), 2);
  EXPECT_EQ(theApp.TempLetterMask, added);
  EXPECT_EQ(machine_->CountLog("を一時的に割り当てました。"), 2);
  // Only the length is compared, so the test does not depend on which letters were free. Three
  // letters make 10 characters; a fourth would still fit the limit of 4 and make the text longer.
  EXPECT_EQ(CDiskView::FormatDriveLetterList(0, 4).size(), std::string("D:, E:, F:").size());
  // The lists hold the rebuilt disk model's objects.
  EXPECT_NE(FindLogicDiskInfo(0), oldObject);
  EXPECT_EQ(page_->SourceView()->Disks()[0], FindLogicDiskInfo(0));
  // The refreshed target list still leaves out the chosen source, so one of the two disks remains.
  EXPECT_EQ(page_->TargetView()->Rows().m_Count, 1);
  EXPECT_EQ(page_->TargetView()->Disks()[0], FindLogicDiskInfo(1));
  EXPECT_EQ(ImageDigest(0), before);
}

TEST_F(DuploraDlgTest, LetteredGptSourceNeedsNoDiskPart) {
  Build({GptDataDisk(), GptDataDisk()});
  CLogicDiskInfo *object = FindLogicDiskInfo(0);
  MakePage();
  Choose(0, 0);
  page_->OnWizardNext();
  EXPECT_EQ(sheet_->nexts, 1);
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(machine_->CountLog("スクリプトファイルを削除"), 0);
  // An unchanged address shows this, the reverse of the check in the test before.
  EXPECT_EQ(FindLogicDiskInfo(0), object); // the disk model was not rebuilt
  EXPECT_EQ(theApp.TempLetterMask, 0u);
}

TEST_F(DuploraDlgTest, PicturesOfThePage) {
  FixtureDisk nvme = GptDataDisk(256);
  nvme.bus = plat::BusType::Nvme;
  nvme.ssd = true;
  nvme.model = "Fast NVMe Disk 256";
  FixtureDisk usb = MbrDataDisk(48);
  usb.bus = plat::BusType::Usb;
  usb.model = "USB Portable HDD";
  Build({GptDataDisk(), nvme, usb, MbrDataDisk(96)}, {}, false);
  // These offsets fit disk 0 alone, which has the default size of 64 MiB; the damage must be in
  // place before the model is built.
  for (uint64_t at : {512ull + 40, (64ull << 20) - 512 + 40})
    machine_->PutImageBytes(0, at, {0x5A});
  plat::reset_machine();
  ASSERT_EQ(EnumerateDisks(), 1);
  RebuildDriveTables();
  // The program's own font, as the page's controls get it at start-up.
  CreateUiFont();
  MakePage();
  page_->OnSetActive();
  const std::vector<std::string> controls = {"1009", "1129", "1054", "59648", "59649"};
  const std::vector<std::string> texts = {"コピー元、コピー先を選択してください",
                                          "オプションの設定画面を表示する"};
  auto shot = fixture::grab_window(*page_, "diskviews_first_page_empty", controls, texts);
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // Source row 1 is the NVMe disk. The target rows are then disks 0, 2 and 3, so row 2 is disk 3,
  // the 96 MiB MBR disk.
  Choose(1, 2);
  shot = fixture::grab_window(*page_, "diskviews_first_page_filled", controls, texts);
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The damaged disk 0 chosen as source: its card says so and Next refuses it.
  Choose(0, 0);
  page_->OnWizardNext();
  EXPECT_EQ(sheet_->nexts, 0);
  shot = fixture::grab_window(*page_, "diskviews_first_page_error", controls, texts);
  EXPECT_TRUE(shot.ok()) << shot.describe();
  DeleteUiFont();
}

} // namespace
