// MirrorWizard's main dialog and small windows on test machines: the three clone modes driven
// through the dialog to the end (the copy equals the source), the choices a target row refuses,
// the checks before a start, what each mode shows, the detail rows, and the pictures.
#include "tools/mirrorwizard/mirror_wizard_dlg.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "libs/sectorkit/tests/sk_test_machine.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/sync.h"
#include "testing/file_digest.h"
#include "testing/gtest_helpers.h"
#include "testing/host_mount.h"
#include "testing/volumes.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// The shift changes the bytes every 2 KiB. Without it all sectors would be equal, as 512 * 7 is a
// multiple of 256, and a misplaced block would give the same digest.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 11));
  return v;
}

// Notices and questions land in the same record, in the order they appeared, until
// plat::clear_recorded() empties it.
std::vector<std::string> Asked() {
  std::vector<std::string> texts;
  for (const auto &r : plat::recorded())
    texts.push_back(r.question.text);
  return texts;
}

// Finds a fragment in any prompt since the last clear. A test that must tie a message to one step
// clears the record right before that step.
bool AskedContains(const std::string &fragment) {
  for (const auto &t : Asked())
    if (t.find(fragment) != std::string::npos)
      return true;
  return false;
}

// Disk 0: a 4 MiB MBR source full of known bytes; disk 1: a 6 MiB target; disk 2: a 2 MiB
// target; folder letter E: for image files.
class MirrorWizardDlgTest : public ::testing::Test {
protected:
  // Qt needs its application object before the first widget, so this runs once ahead of all tests
  // in the class.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // The numbers returned for the disks are asserted because the tests use 0, 1 and 2 as fixed row
  // numbers. The pattern starts after sector 0 so that the partition table stays.
  void SetUp() override {
    fixture::DiskImageSpec layout;
    layout.style = fixture::TableStyle::Mbr;
    layout.size_mib = 4;
    layout.partitions = {sktest::part(2, "07")};
    ASSERT_EQ(m.add_image(layout), 0);
    sktest::write_bytes(m.image(0), 512, Pattern(4 * kMiB - 4 * 512, 3));
    ASSERT_EQ(m.add_blank(6 * kMiB), 1);
    ASSERT_EQ(m.add_blank(2 * kMiB), 2);
    // E: is a plain host folder under the machine's directory, so E:\disk0.dsk can be checked
    // there as images/disk0.dsk.
    m.folder_volume('E', "images");
    plat::clear_recorded();
  }

  // Extra disks, a system disk or a slow medium must be set up before this call, because the
  // dialog is built here against the machine as it stands. With the default empty list each
  // question takes its default answer.
  void Activate(const std::string &answers = "[]") {
    m.activate();
    std::ofstream(m.dir() / "answers.json") << answers;
    // Digest of the source before the dialog exists, used both to prove a copy and to prove that
    // the source was left alone.
    sourceDigest = fixture::sha256_file(m.image(0));
    dlg = std::make_unique<CMirrorWizardDlg>();
    dlg->show();
  }

  // Starts with a Yes to the start question and lets the timer end the run.
  void RunToEnd() {
    dlg->OnStartClone();
    ASSERT_TRUE(dlg->Running()) << ::testing::PrintToString(Asked());
    // Gives the worker at least 12 seconds (600 waits of 20 ms). QTest::qWait keeps the event loop
    // going, so the dialog can update itself meanwhile.
    for (int i = 0; i < 600 && !dlg->WorkerEnded(); ++i)
      QTest::qWait(20);
    ASSERT_TRUE(dlg->WorkerEnded());
    // The tick that notices the end of the worker is called directly, so the closing texts are
    // there at once and don't depend on when the timer fires.
    dlg->OnCloneTimer();
    EXPECT_FALSE(dlg->Running());
  }

  // Widgets are found by their control number as object name. The text field gives lines parted by
  // "\n", so expected texts here use that and not "\r\n".
  std::string Log() const {
    return dlg->findChild<QPlainTextEdit *>("1012")->toPlainText().toStdString();
  }
  QListWidget *List(const char *id) const { return dlg->findChild<QListWidget *>(id); }
  // A target may be larger than the source, so the digest of its whole image could not match. The
  // first bytes are copied to a file of their own, which each call overwrites, and that file is
  // digested.
  std::string DigestOfFirst(const fs::path &file, uint64_t bytes) const {
    const auto head = sktest::read_bytes(file, 0, bytes);
    const fs::path copy = m.dir() / "head.bin";
    std::ofstream(copy, std::ios::binary)
        .write(reinterpret_cast<const char *>(head.data()), static_cast<std::streamsize>(bytes));
    return fixture::sha256_file(copy);
  }

  static constexpr const char *kYesToStart =
      R"([{"match": "クローンを開始しますか", "answer": "yes"}])";
  sktest::TestMachine m{"mw_dlg"};
  std::string sourceDigest;
  // Declared after the machine, so it is destroyed before it and the dialog never outlives the
  // disks it works on.
  std::unique_ptr<CMirrorWizardDlg> dlg;
};

TEST_F(MirrorWizardDlgTest, DiskToDiskCopiesTheSourceAndEndsWithTheRemovalNote) {
  Activate(kYesToStart);
  dlg->findChild<QRadioButton *>("1017")->click();
  auto *targets = List("1002");
  ASSERT_EQ(targets->count(), 3);
  EXPECT_TRUE(List("1001")->item(0)->checkState() == Qt::Checked) << "first disk is the source";
  // A real mouse click, to cover the way from the list to the dialog's row handler; other tests
  // call OnTargetRowClick directly. Item rectangles are in viewport coordinates, so the click goes
  // to the viewport and not to the list.
  QTest::mouseClick(targets->viewport(), Qt::LeftButton, {},
                    targets->visualItemRect(targets->item(1)).center());
  EXPECT_EQ(dlg->Model().CheckedTargets(), std::vector<int>{1});
  // A disk without drive letters keeps the blank after the size, so the space before the line
  // break belongs to the expected text.
  EXPECT_EQ(targets->item(1)->text().toStdString(), "ディスク 1  [6 MB] \nTest Disk");
  auto shot = fixture::grab_window(*dlg, "mirrorwizard_disk_to_disk_ready",
                                   {"1001", "1002", "1012", "1013", "1"},
                                   {"ディスクからディスクへクローン"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  RunToEnd();
  // The target has 6 MiB and the source 4, so only the first 4 MiB are compared.
  EXPECT_EQ(DigestOfFirst(m.image(1), 4 * kMiB), sourceDigest) << "target holds the source";
  EXPECT_EQ(fixture::sha256_file(m.image(0)), sourceDigest) << "source unchanged";
  EXPECT_NE(Log().find("クローンを完了しました。\nコンピューターの電源を切り"), std::string::npos)
      << Log();
  EXPECT_TRUE(dlg->findChild<QPushButton *>("1")->isEnabled());
  EXPECT_EQ(dlg->findChild<QProgressBar *>("1013")->value(), 100);
  EXPECT_EQ(dlg->findChild<QLabel *>("1014")->text().toStdString(), "100 %");
  shot = fixture::grab_window(*dlg, "mirrorwizard_disk_to_disk_done", {"1012", "1013"},
                              {"クローンを完了しました。", "100 %"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

// A clone to a slow target read while it runs: the sector counter, a percentage below 100 and a
// time left worked out from the run so far.
TEST_F(MirrorWizardDlgTest, ARunningCloneShowsItsProgressAndTimeLeft) {
  // Real time here: a slow medium waits machine time.
  m.machine().time_scale = 1;
  // At 300 ms per MiB the 4 MiB source needs about 1.2 seconds, long enough for several ticks
  // while the worker is still busy.
  m.disk(1).write_ms_per_mib = 300;
  Activate(kYesToStart);
  dlg->findChild<QRadioButton *>("1017")->click();
  dlg->OnTargetRowClick(1);
  dlg->OnStartClone();
  ASSERT_TRUE(dlg->Running());
  auto *remaining = dlg->findChild<QLabel *>("1016");
  // Stops at the first tick that shows a time left. The first sample gives no rate yet, so more
  // than one tick is needed; the loop gives up after 400 rounds of 50 ms.
  for (int i = 0; i < 400 && !dlg->WorkerEnded() && remaining->text() == "00 : 00 : 00"; ++i) {
    QTest::qWait(50);
    dlg->OnCloneTimer();
  }
  // If the worker had already ended, the checks of a running state below would prove nothing, so
  // the test stops here.
  ASSERT_FALSE(dlg->WorkerEnded()) << "the slow target let the run be seen";
  EXPECT_NE(remaining->text().toStdString(), "00 : 00 : 00");
  const int bar = dlg->findChild<QProgressBar *>("1013")->value();
  EXPECT_LT(bar, 100);
  auto shot = fixture::grab_window(*dlg, "mirrorwizard_disk_to_disk_running",
                                   {"1012", "1013", "1014", "1015", "1016"},
                                   {"クローン中のセクター : ", "を開始します。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  // The run is brought to its end before the fixture goes away, and the last tick must then show
  // the full percentage.
  for (int i = 0; i < 600 && !dlg->WorkerEnded(); ++i)
    QTest::qWait(20);
  dlg->OnCloneTimer();
  EXPECT_EQ(dlg->findChild<QLabel *>("1014")->text().toStdString(), "100 %");
}

TEST_F(MirrorWizardDlgTest, AFailedCloneTellsItsCauseInTheBox) {
  Activate(kYesToStart);
  dlg->findChild<QRadioButton *>("1017")->click();
  dlg->OnTargetRowClick(1);
  fs::remove(m.image(1)); // the target is gone by the time the clone opens it
  RunToEnd();
  const std::string cause =
      "クローン先 [ディスク1] にアクセスできません。クローンをスキップします。";
  // The box that ends the run is the last prompt recorded. Its text is the general message, an
  // empty line and the cause, and the same cause must also be in the log.
  const auto shown = plat::recorded().back().question;
  EXPECT_EQ(shown.text, "クローン中にエラーが発生しました。\n\n" + cause);
  EXPECT_NE(Log().find(cause), std::string::npos) << Log();
  // No sector was copied, and the failed end must not set the display to 100 %.
  EXPECT_EQ(dlg->findChild<QLabel *>("1014")->text().toStdString(), "0 %");
  auto shot = fixture::grab_window(*dlg, "mirrorwizard_disk_to_disk_failed", {"1012"},
                                   {"クローン中にエラーが発生しました。"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST_F(MirrorWizardDlgTest, DiskToImageAndImageBackToADisk) {
  // One entry for each of the two starts below, first to the image and then back to a disk.
  Activate(std::string(R"([{"match": "クローンを開始しますか", "answer": "yes"},)") +
           R"({"match": "クローンを開始しますか", "answer": "yes"}])");
  // Mode 1 is the mode the dialog opens in.
  EXPECT_TRUE(dlg->findChild<QRadioButton *>("1018")->isChecked());
  // The path is a lettered one, as the dialog keeps it. Setting it also fills the label with the
  // free space of that drive.
  dlg->SetImageToWrite("E:\\disk0.dsk");
  EXPECT_NE(dlg->findChild<QLabel *>("1021")->text().toStdString().find("保存先の空き容量 : "),
            std::string::npos);
  auto ready = fixture::grab_window(*dlg, "mirrorwizard_disk_to_image_ready",
                                    {"1001", "1006", "1007", "1021", "1"},
                                    {"E:\\disk0.dsk", "保存先の空き容量 : "});
  EXPECT_TRUE(ready.ok()) << ready.describe();
  RunToEnd();
  const fs::path image = m.dir() / "images" / "disk0.dsk";
  ASSERT_TRUE(fs::exists(image)) << Log();
  // The whole file is compared here: the image must have exactly the source's length as well as
  // its bytes.
  EXPECT_EQ(fixture::sha256_file(image), sourceDigest);
  EXPECT_NE(Log().find("クローンを完了しました。"), std::string::npos);
  // The note about removing a disk belongs to disk to disk runs, so it must be missing after an
  // image run.
  EXPECT_EQ(Log().find("取り外してください"), std::string::npos) << "image runs end with 140";

  // The same dialog goes on with a second run, which also shows that the first one left it ready
  // to start again.
  dlg->SetCloneMode(2);
  dlg->SetImageToRead("E:\\disk0.dsk");
  EXPECT_EQ(dlg->findChild<QLabel *>("1020")->text().toStdString(), "ファイルサイズ : 4 MB");
  dlg->OnTargetRowClick(1);
  auto shot = fixture::grab_window(*dlg, "mirrorwizard_image_to_disk_ready",
                                   {"1002", "1004", "1005", "1020"}, {"ファイルサイズ : 4 MB"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  RunToEnd();
  EXPECT_EQ(DigestOfFirst(m.image(1), 4 * kMiB), sourceDigest);
}

TEST_F(MirrorWizardDlgTest, TargetRowsTheDialogRefuses) {
  // Both the system disk and the disk with 4096-byte sectors must exist before Activate. The new
  // disk becomes row 3, after the three from SetUp.
  m.machine().system_disk = 2;
  const int otherSectors = m.add_blank(8 * kMiB, 4096);
  Activate();
  dlg->SetCloneMode(0);
  struct Case {
    int row;
    const char *notice;
  } cases[] = {
      {2, "クローン先に起動中のハードディスクを選択することはできません。"},
      {0, "クローン元と同じハードディスクを選択することはできません。"},
      {otherSectors, "クローン元の１セクターのサイズ : 512\nクローン先の１セクターのサイズ : 4096"},
  };
  for (const auto &c : cases) {
    // Cleared for each row, so a notice from the row before can't satisfy the check.
    plat::clear_recorded();
    dlg->OnTargetRowClick(c.row);
    EXPECT_FALSE(dlg->Model().TargetChecked(static_cast<size_t>(c.row))) << c.notice;
    EXPECT_TRUE(AskedContains(c.notice)) << c.notice;
  }
  // The running system's disk is refused in the image mode too.
  dlg->SetCloneMode(2);
  dlg->OnTargetRowClick(2);
  EXPECT_TRUE(dlg->Model().CheckedTargets().empty());
  auto shot = fixture::grab_window(*dlg, "mirrorwizard_image_to_disk_empty", {"1002", "1004"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST_F(MirrorWizardDlgTest, StartChecksRefuseOrWarnBeforeAnyWrite) {
  Activate(); // every question takes its default: No
  // Digest of the small target, to show later that answering No to the warning left it untouched.
  const std::string target2 = fixture::sha256_file(m.image(2));
  dlg->SetCloneMode(0);
  // No target is ticked yet, so the start ends with a request to choose one. The other two modes
  // are tried further down with their own missing choice.
  dlg->OnStartClone();
  EXPECT_TRUE(AskedContains("クローン先ハードディスクを選択してください。"));
  // A smaller target asks with the warning; No leaves every disk as it was.
  dlg->OnTargetRowClick(2);
  dlg->OnStartClone();
  EXPECT_TRUE(AskedContains("===警告===\nクローン元より容量の少ないハードディスク"));
  EXPECT_FALSE(dlg->Running());
  EXPECT_EQ(fixture::sha256_file(m.image(2)), target2);

  dlg->SetCloneMode(1);
  dlg->OnStartClone();
  EXPECT_TRUE(AskedContains("イメージファイルの保存先を選択してください。"));
  dlg->SetCloneMode(2);
  dlg->OnStartClone();
  EXPECT_TRUE(AskedContains("イメージファイルを選択してください。"));
  plat::clear_recorded();
  // A file that can't be opened is reported when it is chosen, not at the start.
  dlg->SetImageToRead("E:\\missing.dsk");
  EXPECT_TRUE(AskedContains("ディスクイメージファイル [ E:\\missing.dsk ] がオープンできません。"));
  // Switching to disk to disk drops a target that is now the source.
  dlg->SetCloneMode(0);
  // Row 2 is still ticked as a target from the step above. Making it the source has to remove that
  // tick, or the disk would be cloned onto itself.
  dlg->OnSourceRowClick(2);
  EXPECT_TRUE(dlg->Model().CheckedTargets().empty());
  EXPECT_EQ(List("1001")->item(2)->checkState(), Qt::Checked);
}

// The browse buttons turn the picker's host paths into the machine's lettered paths; a file
// outside every lettered volume is refused.
TEST_F(MirrorWizardDlgTest, BrowseGivesLetteredPaths) {
  Activate();
  const fs::path images = m.dir() / "images";
  // One file lies inside the folder behind E:, the other beside it, where no drive letter reaches.
  std::ofstream(images / "disk0.dsk", std::ios::binary) << std::string(4096, 'i');
  std::ofstream(m.dir() / "outside.dsk", std::ios::binary) << std::string(4096, 'o');
  std::string readStart, writeStart, answer;
  // The pickers are replaced by functions that note the folder they were given and return a
  // prepared path, so no file window opens. They hold references to the locals above.
  dlg->PickImageToRead = [&](const std::string &start) {
    readStart = start;
    return answer;
  };
  dlg->PickImageToWrite = [&](const std::string &start) {
    writeStart = start;
    return answer;
  };
  // Disk to image proposes the source's model name on a drive that is not the source's.
  answer = (images / "sub" / ".." / "new.dsk").string();
  dlg->OnBrowseImageToWrite();
  // The proposed name is the source's model text, "Test Disk", with .dsk added, in the folder
  // behind E:.
  EXPECT_EQ(fs::path(writeStart), fs::weakly_canonical(images) / "Test Disk.dsk");
  EXPECT_EQ(dlg->Model().imageToWrite, "E:\\new.dsk");

  dlg->SetCloneMode(2);
  answer = (images / "disk0.dsk").string();
  dlg->OnBrowseImageToRead();
  EXPECT_EQ(dlg->Model().imageToRead, "E:\\disk0.dsk");
  // The file has 4096 bytes, which is shown as 4 KB.
  EXPECT_EQ(dlg->findChild<QLabel *>("1020")->text().toStdString(), "ファイルサイズ : 4 KB");
  plat::clear_recorded();
  answer = (m.dir() / "outside.dsk").string();
  dlg->OnBrowseImageToRead();
  EXPECT_EQ(dlg->Model().imageToRead, "E:\\disk0.dsk") << "the outside file is not taken";
  EXPECT_TRUE(AskedContains("ドライブ文字のあるドライブ上のディスクイメージファイルを選択"));
  // This is the start of the second call, as each call overwrites the value: the folder of the
  // image chosen before, given as a host path and not as E:.
  EXPECT_EQ(fs::path(readStart), fs::weakly_canonical(images));
}

// A target that holds the image file being read, or whose volume is in use, is refused at the
// start and left as it was; a mount nobody uses is taken down and the start goes on.
TEST_F(MirrorWizardDlgTest, TargetsHoldingTheImageOrInUseAreRefused) {
  std::string why;
  // The test needs real mounts, which not every host allows, so it is skipped with the reason
  // rather than failed.
  if (!plat::fs::mounting_available(&why))
    GTEST_SKIP() << why;
  fixture::DiskImageSpec layout;
  layout.style = fixture::TableStyle::Mbr;
  layout.size_mib = 40;
  layout.partitions = {sktest::part(36, "0c")};
  ASSERT_EQ(m.add_image(layout), 3);
  fixture::VolumeContent content;
  content.kind = fixture::FsKind::Fat32;
  content.label = "IMAGES";
  DUPLORA_ASSERT_FIXTURE(fixture::make_volume(m.image(3), 512, m.placed(3)[0], content));
  // F: is partition 1 of disk 3, the disk that later serves as target. The volume is made and
  // lettered before Activate so that the dialog finds it.
  m.volume('F', 3, 1);
  Activate();
  {
    // Asking for a host path mounts the volume. That is why F: is unmounted again below before the
    // digest is taken.
    auto host = plat::fs::host_path("F:\\img.dsk", plat::fs::Access::Write);
    ASSERT_TRUE(host.ok()) << host.error().text();
    std::ofstream(*host, std::ios::binary) << std::string(4096, 'x');
  }
  // Written out to the disk image before its digest is taken.
  ASSERT_TRUE(plat::fs::unmount('F').ok());
  const std::string before = fixture::sha256_file(m.image(3));
  dlg->SetCloneMode(2);
  // Image and target are on the same disk, so erasing the target would destroy the file about to
  // be read. The start must refuse and name the drive.
  dlg->SetImageToRead("F:\\img.dsk");
  dlg->OnTargetRowClick(3);
  ASSERT_EQ(dlg->Model().CheckedTargets(), std::vector<int>{3});
  plat::clear_recorded();
  dlg->OnStartClone();
  EXPECT_FALSE(dlg->Running());
  EXPECT_TRUE(AskedContains("クローン先に、イメージファイルのあるドライブ(F:)を含むハードディ"
                            "スクが選択されています。"))
      << ::testing::PrintToString(Asked());

  // Disk to disk onto the disk whose F: has a file open: in use.
  dlg->SetCloneMode(0);
  auto host = plat::fs::host_path("F:\\img.dsk");
  ASSERT_TRUE(host.ok());
  {
    // The open file is what makes the volume busy. The inner block ends its life before the next
    // start, which then finds the mount unused.
    std::ifstream open(*host, std::ios::binary);
    ASSERT_TRUE(open.is_open());
    plat::clear_recorded();
    dlg->OnStartClone();
    EXPECT_TRUE(AskedContains("クローン先 [ディスク3] のドライブ(F:)は使用中です。"))
        << ::testing::PrintToString(Asked());
  }
  // Nobody uses it now: the mount is taken down and the start question comes (No by default).
  plat::clear_recorded();
  dlg->OnStartClone();
  EXPECT_TRUE(AskedContains("クローンを開始しますか？")) << ::testing::PrintToString(Asked());
  // The mount is taken down before the question is answered, so it is gone although the default No
  // stops the run.
  EXPECT_FALSE(plat::fs::is_mounted('F'));
  EXPECT_FALSE(dlg->Running());
  EXPECT_EQ(fixture::sha256_file(m.image(3)), before) << "nothing written to the target";
}

// A target whose volume the host mounted (not the suite, so the wizard cannot take it down) is
// refused at the start with the mount named, and left as it was.
TEST_F(MirrorWizardDlgTest, HostMountedTargetIsRefused) {
  fixture::DiskImageSpec layout;
  layout.style = fixture::TableStyle::Mbr;
  layout.size_mib = 24;
  layout.partitions = {sktest::part(20, "83")};
  ASSERT_EQ(m.add_image(layout), 3);
  // The mount is made outside the suite's own mounting, at a folder under the machine's directory,
  // and is held until the end of the test.
  auto mount = fixture::HostMount::make(m.image(3), m.placed(3)[0].offset, m.placed(3)[0].length,
                                        m.dir() / "media" / "stick");
  if (!mount)
    GTEST_SKIP() << "no host mount here: " << mount.error().text();
  // Taken after mounting, so that anything the mount itself changes in the image is not mistaken
  // for a write by the wizard.
  const std::string before = fixture::sha256_file(m.image(3));
  // A Yes is prepared on purpose: if the check let the target through, the clone would really
  // start and the test would fail.
  Activate(kYesToStart);
  dlg->SetCloneMode(0);
  dlg->OnTargetRowClick(3);
  plat::clear_recorded();
  dlg->OnStartClone();
  EXPECT_FALSE(dlg->Running());
  EXPECT_TRUE(AskedContains("クローン先 [ディスク3] は使用中です。"))
      << ::testing::PrintToString(Asked());
  EXPECT_TRUE(AskedContains((*mount)->point().string())) << ::testing::PrintToString(Asked());
  EXPECT_FALSE(AskedContains("クローンを開始しますか")) << "refused before the start question";
  EXPECT_EQ(fixture::sha256_file(m.image(3)), before) << "nothing written to the target";
  EXPECT_EQ(fixture::sha256_file(m.image(0)), sourceDigest) << "source unchanged";
}

TEST(MirrorWizardModel, ModeControlsDescriptionsAndTexts) {
  // Each map goes from control number to whether the control is shown and enabled. Mode 0 shows
  // both disk lists, mode 1 the source list with the save controls, mode 2 the target side with
  // the file controls.
  const auto m0 = CloneModeControls(0), m1 = CloneModeControls(1), m2 = CloneModeControls(2);
  EXPECT_TRUE(m0.at(1001).shown && m0.at(1002).shown && !m0.at(1006).shown && !m0.at(1004).shown);
  EXPECT_TRUE(m1.at(1001).enabled && !m1.at(1002).shown && !m1.at(1002).enabled &&
              m1.at(1006).shown && m1.at(1021).shown && !m1.at(1031).shown && m1.at(1028).shown);
  EXPECT_TRUE(!m2.at(1001).shown && m2.at(1004).enabled && m2.at(1020).shown && !m2.at(1028).shown);
  EXPECT_EQ(CloneModeDescription(2),
            "イメージファイルとして保存した内容を\r\nハードディスクへ書き出します。");

  CloneDiskRecord d;
  d.diskNumber = 3;
  d.bytesPerSector = 512;
  // 3 * 2^21 sectors of 512 bytes are exactly 3 GiB. The 1000 sectors more, about half a MiB,
  // vanish in the two decimals.
  d.totalSectors = 3 * (1ull << 21) + 1000; // 3 GiB and a little
  d.modelText = "Model X";
  std::vector<CloneVolumeRecord> volumes;
  // Four letters, one more than a row names: the first three are listed and dots stand for the
  // rest.
  for (char l : {'D', 'E', 'F', 'G'}) {
    CloneVolumeRecord v;
    v.letter = l;
    v.diskNumber = 3;
    volumes.push_back(v);
  }
  EXPECT_EQ(CloneDiskRowText(d, volumes), "ディスク 3  [3.00 GB] D,E,F,...\nModel X");
  // A single letter keeps its comma, and an empty model text leaves out the line break too.
  volumes.resize(1);
  d.modelText.clear();
  // 204800 sectors are 100 MiB. Below 1 GiB the size is shown in whole MB.
  d.totalSectors = 2048 * 100;
  EXPECT_EQ(CloneDiskRowText(d, volumes), "ディスク 3  [100 MB] D,");
  struct {
    uint64_t bytes;
    const char *text;
  } sizes[] = {{3ull << 30, "ファイルサイズ : 3.00 GB"},
               {5 * kMiB + 1, "ファイルサイズ : 5 MB"},
               {2048, "ファイルサイズ : 2 KB"},
               {100, "ファイルサイズ : 100 Bytes"}};
  for (const auto &s : sizes)
    EXPECT_EQ(ImageFileSizeText(s.bytes), s.text);
}

TEST(MirrorWizardModel, DetailRowsAndTheTimersPercentRateAndEnd) {
  CloneSurvey survey;
  CloneDiskRecord d;
  d.diskNumber = 1;
  d.bytesPerSector = 512;
  d.totalSectors = 8192;
  d.cylinders = 1;
  d.tracksPerCylinder = 255;
  d.sectorsPerTrack = 63;
  // The value 3 comes out as GPT in the last of the seven fixed rows.
  d.diskType = 3;
  survey.disks.push_back(d);
  auto rows = CloneDiskDetailRows(1, survey);
  ASSERT_EQ(rows.size(), 7u) << "a disk without letters";
  EXPECT_EQ(rows[4].second, "シリンダー : 1 , ヘッド : 255 , セクター : 63");
  EXPECT_EQ(rows[6].second, "GPT");
  CloneVolumeRecord v;
  v.letter = 'K';
  v.diskNumber = 1;
  v.fileSystem = "NTFS";
  v.totalBytes = 3 * kMiB;
  // The same volume twice gives two drive rows after the seven fixed ones. The first carries the
  // label and the second has an empty one, so the label appears once for the group.
  survey.volumes = {v, v};
  rows = CloneDiskDetailRows(1, survey);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[7], (std::pair<std::string, std::string>{"ドライブ", "K:ドライブ : NTFS 3 MB"}));
  EXPECT_EQ(rows[8].first, "");
  // A disk number that the survey doesn't hold gives no rows, not an error.
  EXPECT_TRUE(CloneDiskDetailRows(5, survey).empty());

  MirrorWizardModel model;
  model.SetSurvey(survey);
  CloneJob job;
  job.Reset();
  job.lastSector = 1000;
  // Keeps the samples between ticks, so the calls below must go in order with rising times. The
  // last two arguments of Tick are the percentage now on the bar and the time in milliseconds.
  WorkPace pace;
  job.currentSector = 100;
  auto tick = model.Tick(job, pace, 0, 10'000);
  EXPECT_EQ(tick.remaining, "") << "no rate before a second sample";
  job.currentSector = 500;
  tick = model.Tick(job, pace, 10, 18'000);
  EXPECT_EQ(tick.counter, "クローン中のセクター : 500 / 1000");
  EXPECT_EQ(tick.bar, 50);
  EXPECT_EQ(tick.percent, " 50 %");
  EXPECT_EQ(tick.remaining, "00 : 00 : 10") << "400 sectors in 8 s: 500 more take 10 s";
  // The rate is taken from the first sample on, not from the last interval. The last step alone,
  // 100 sectors in 10 s, would give 40 s for the remaining 400. The 14.4 s are rounded up to 15.
  job.currentSector = 600; // a slow second does not make the whole run look slow
  tick = model.Tick(job, pace, 50, 28'000);
  EXPECT_EQ(tick.remaining, "00 : 00 : 15") << "500 sectors in 18 s: 400 more take 14.4 s";
  job.currentSector = 1000; // every sector read, the run not ended yet
  tick = model.Tick(job, pace, 60, 30'000);
  // All 1000 sectors are read but the job's result is not set yet, so the bar is held at 99.
  EXPECT_EQ(tick.bar, 99) << "100 % belongs to the end of the run";
  job.currentSector = 100; // a second target starts from its beginning
  tick = model.Tick(job, pace, 99, 31'000);
  // Sector 100 of 1000 would be 10 %, below the 99 already shown, and the tick gives no new bar
  // value. The samples of the first target are dropped as well, so no time left is shown.
  EXPECT_FALSE(tick.bar.has_value());
  EXPECT_EQ(tick.remaining, "") << "the next target's rate is its own";
  EXPECT_FALSE(tick.ended);

  // The end of a run: its text for the log, its box with the cause of a failure.
  CloneLog log;
  job.log = &log;
  log.NoteCause("セクター読み込みエラー : 300");
  // The first cause noted is kept, so the box names what started the trouble and not what followed
  // from it.
  log.NoteCause("later lines are no cause");
  struct End {
    int32_t result;
    std::optional<int> bar;
    const char *log;
    const char *box;
  } ends[] = {
      {kCloneCancelled, std::nullopt, "クローンをキャンセルしました。",
       "クローンをキャンセルしました。"},
      {kCloneError, std::nullopt, "クローン中にエラーが発生しました。",
       "クローン中にエラーが発生しました。\n\nセクター読み込みエラー : 300"},
      {kCloneFinished, 100, "クローンを完了しました。", "クローンを完了しました。"},
  };
  // The noted cause stays in the log for all three cases, yet only the error box shows it.
  // Cancelled and failed runs leave the bar where it is; a finished one sets 100.
  for (const End &end : ends) {
    job.result = end.result;
    tick = model.Tick(job, pace, 99, 32'000);
    EXPECT_TRUE(tick.ended);
    EXPECT_EQ(tick.bar, end.bar) << end.log;
    EXPECT_EQ(tick.endText, end.log);
    EXPECT_EQ(tick.boxText, end.box);
  }
  // These read the tick left by the loop's last round, so the finished case has to stay at the end
  // of the list.
  EXPECT_EQ(tick.percent, "100 %");
  EXPECT_EQ(tick.remaining, "00 : 00 : 00");
  CloneJob next;
  model.FillJob(next, &log, nullptr);
  EXPECT_EQ(log.Cause(), "") << "a start forgets the cause of the last run";
}

TEST_F(MirrorWizardDlgTest, DetailNoticeAndAboutWindows) {
  Activate();
  CDiskInfoDlg detail(0, dlg->Model().Survey());
  auto *list = detail.findChild<QTreeWidget *>("1022");
  // Disk 0 has no lettered volume, since E: is a folder, so only the seven fixed rows appear.
  ASSERT_EQ(list->topLevelItemCount(), 7);
  EXPECT_EQ(list->topLevelItem(6)->text(1).toStdString(), "ベーシック(MBR)");
  auto shot = fixture::grab_window(detail, "mirrorwizard_disk_detail", {"1022", "1"},
                                   {"ディスク0 の詳細情報"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The flag chooses between the Icon and Resource folders, and a scale of 2 adds _x2 to the name.
  EXPECT_EQ(CNotifyBeforeCloneDlg::PicturePath("/p", true, 2.0),
            "/p/Icon/NotifyBeforeClone_x2.bmp");
  EXPECT_EQ(CNotifyBeforeCloneDlg::PicturePath("/p", false, 1.0),
            "/p/Resource/NotifyBeforeClone.bmp");
  const fs::path picture =
      CNotifyBeforeCloneDlg::PicturePath(plat::program_path().parent_path().string(), false, 1.0);
  // The picture belongs beside the running test program, outside the machine's own directory. It
  // is removed first to get the missing case, and again at the end so that nothing is left for
  // later runs.
  fs::remove(picture);
  {
    CNotifyBeforeCloneDlg missing;
    EXPECT_FALSE(missing.Loaded());
    EXPECT_TRUE(AskedContains("イメージをロードできません。"));
  }
  fs::create_directories(picture.parent_path());
  QImage image(360, 160, QImage::Format_RGB32);
  image.fill(QColor(250, 245, 225));
  ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "BMP"));
  // The picture is loaded while the window is built, so a new window is needed to see the file
  // just saved.
  CNotifyBeforeCloneDlg notice;
  EXPECT_TRUE(notice.Loaded());
  shot = fixture::grab_window(notice, "mirrorwizard_notice", {"1"}, {"ご利用の際の注意点"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  fs::remove(picture);

  CAboutDlg about;
  shot = fixture::grab_window(about, "mirrorwizard_about", {"1"}, {"MirrorWizard"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

TEST_F(MirrorWizardDlgTest, ASecondStartSaysOneIsRunningAndEnds) {
  m.activate();
  // The test takes the mutex that marks a running wizard and keeps it until the program below has
  // ended.
  auto held = plat::NamedMutex::try_lock("Global\\MirrorWizard");
  ASSERT_TRUE(held.ok());
  auto run = fixture::run_tool({DUPLORA_MIRRORWIZARD_PATH, "-platform", "offscreen"});
  // The second start ends with status 0, so finding a running wizard is not treated as a failure.
  EXPECT_EQ(run.status, 0) << run.output;
  // The program is another process, so its prompts are not in this process's record. They are read
  // from the log it wrote in the machine's run folder.
  std::ifstream log(m.dir() / "run" / "prompts.log");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("既に「MirrorWizard」が起動しています。"), std::string::npos)
      << all.str();
}

} // namespace
