// DiskInspector's tool windows on test machines: the sector read check with an unreadable
// sector, the dump dialog from the disk viewer, the drive letter display policy, the partition
// table editor over an MBR chain and a GPT disk (checked with sfdisk and sgdisk), the program
// started on a machine, and its main flows driven through the controls' object names.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <thread>

#include "di_test_util.h"
#include "duplora/app/ui/window_shots.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/volumes.h"
#include "tools/diskinspector/boot_sector_dlg.h"
#include "tools/diskinspector/disk_inspector_dlg.h"
#include "tools/diskinspector/disk_view_dlg.h"
#include "tools/diskinspector/drive_letter_policy_dlg.h"
#include "tools/diskinspector/dump_file_dlg.h"
#include "tools/diskinspector/part_table_edit_dlg.h"
#include "tools/diskinspector/read_check_dlg.h"
#include "tools/diskinspector/search_message_dlg.h"

namespace {

namespace fs = std::filesystem;
using sktest::part;
using sktest::TestMachine;

// Runs the window's events until `done` holds (at most about ten seconds).
template <class Done> bool RunUntil(Done done) {
  // Up to 2000 rounds of 5 ms give the ten seconds. The condition is tested before each round, so
  // one that already holds costs no wait.
  for (int i = 0; i < 2000 && !done(); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more pass handles events that were queued while the condition became true, so the caller
  // sees widgets that are up to date. The condition is then asked again, which makes a timeout
  // return false.
  QCoreApplication::processEvents();
  return done();
}

// Finds a push button by its object name, which is the control's number as text. The assertion
// leaves only this helper, so after a missing button the calling test runs on, marked as failed.
// Qt ignores click() on a disabled button without any sign, so a test that depends on the click
// must check its effect.
void Click(QWidget &w, const char *id) {
  auto *button = w.findChild<QPushButton *>(id);
  ASSERT_NE(button, nullptr) << id;
  button->click();
}

// Grabs the window under the given name, passing on the object names and texts that belong to it.
// A bad shot is recorded as a failure without ending the test, so the rest of the flow still runs.
void Shot(QWidget &w, const std::string &name, const std::vector<std::string> &controls,
          const std::vector<std::string> &texts = {}) {
  auto shot = fixture::grab_window(w, name, controls, texts);
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

// Each test gets a fresh fixture and with it a fresh machine. The order is the same throughout:
// add disks or volumes, set faults, activate the machine, and only then survey it or open a
// window.
class DiskToolsTest : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, because Qt needs its application object before
  // any widget is constructed.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }

  // Disk 0: MBR with an active NTFS C:, a FAT32 D:, and an extended container of type 0x0F
  // with three logicals; disk 1: a Windows GPT layout.
  void BuildMachine() {
    fixture::DiskImageSpec mbr;
    mbr.style = fixture::TableStyle::Mbr;
    // 100 MiB are 204800 sectors of 512 bytes, so the last one is 204799, the end that the dump
    // dialog is expected to offer.
    mbr.size_mib = 100;
    // The tests address these by position: 0 is C:, 1 is D:, 2 the container and 3 to 5 the
    // logicals. Moving an entry shifts the indexes given to Format and StartSector as well as the
    // rows the tests tick and edit.
    mbr.partitions = {part(16, "07"),      part(34, "0c"),      part(0, "0f"),
                      part(4, "07", true), part(4, "07", true), part(4, "83", true)};
    mbr.partitions[0].active = true;
    // The two assertions pin the disk numbers 0 and 1, which the tests use as literals.
    ASSERT_EQ(m.add_image(mbr), 0);
    ASSERT_EQ(m.add_image(sktest::windows_gpt()), 1);
    m.disk(0).model = "Inspect Disk";
    // Partition numbers count from 1 here, while Format and StartSector count from 0: partition 1
    // is index 0.
    m.volume('C', 0, 1);
    Format(0, 0, fixture::FsKind::Ntfs, "SYSTEM");
    Format(0, 1, fixture::FsKind::Fat32, "DATA32");
  }

  // Writes a file system into the image at the place of an already added partition, so the disk
  // must be on the machine first. The sector size is fixed at 512, and so this does not suit a
  // disk with 4096-byte sectors.
  void Format(int disk, size_t index, fixture::FsKind kind, const std::string &label) {
    fixture::VolumeContent content;
    content.kind = kind;
    content.label = label;
    DUPLORA_ASSERT_FIXTURE(
        fixture::make_volume(m.image(disk), 512, m.placed(disk)[index], content));
  }

  // Turns the partition's byte offset into an absolute sector number on the disk, for 512-byte
  // sectors only.
  uint64_t StartSector(int disk, size_t index) { return m.placed(disk)[index].offset / 512; }

  TestMachine m{"di_tools"};
};

TEST_F(DiskToolsTest, ReadCheckListsTheOneUnreadableSectorAndStaysOpen) {
  BuildMachine();
  // One unreadable sector inside the FAT32 partition, in the middle of a 64-sector block.
  const uint64_t bad = StartSector(0, 1) + 100;
  // Both limits name the same sector, so exactly one is unreadable. Sector 100 of the partition is
  // the 37th of its second block of 64 (100 = 64 + 36); the check must report it alone and not the
  // whole block.
  plat::Fault fault;
  fault.first_lba = bad;
  fault.last_lba = bad;
  m.disk(0).faults.push_back(fault);
  m.activate();
  const DiskSurvey survey = SurveyDisks();
  ditest::Answers answers;
  CDiskReadCheckDlg check(survey, 0);
  check.show();
  ASSERT_GE(check.rows().size(), 6u);
  EXPECT_EQ(check.rows()[0].drive, "C:*");
  EXPECT_EQ(check.findChild<QLabel *>("1026")->text(),
            QString::fromUtf8("選択されているディスク : ディスク 0"));
  Shot(check, "CDiskReadCheckDlg_idle", {"1010", "1", "1025", "1021", "1024", "1026"},
       {"1.検査するドライブ（セクター範囲）を選択してください", "NTFS [0x07]", "C:*"});

  // Nothing ticked: box 142 and no run.
  check.OnStart();
  EXPECT_FALSE(check.Running());
  // Row 1 is D: with the bad sector, row 3 the first logical drive, which has no letter. The
  // unticked container between them shows that ticked rows need not be neighbours.
  check.SetTicked(1, true);
  check.SetTicked(3, true);
  check.OnStart();
  // Tested before any event is processed, so OnStart itself has to disable the button; otherwise a
  // second run could be started while the first is under way.
  EXPECT_FALSE(check.findChild<QPushButton *>("1")->isEnabled());
  ASSERT_TRUE(RunUntil([&] { return !check.Running(); }));
  EXPECT_TRUE(check.isVisible()) << "the window stays open after a run";
  EXPECT_TRUE(check.findChild<QPushButton *>("1")->isEnabled());
  const QString log = check.LogText();
  const QString badLine = QString::fromUtf8("セクターの読み込みエラー : セクター %1").arg(bad);
  EXPECT_EQ(log.count(badLine), 1) << log.toStdString();
  // The line above finds the bad sector once; this counts error lines for any sector, so a
  // readable neighbour reported by mistake would fail here.
  EXPECT_EQ(log.count(QString::fromUtf8("セクターの読み込みエラー")), 1);
  EXPECT_TRUE(log.contains(QString::fromUtf8("ドライブ [開始セクター : %1] の検査が完了しました。")
                               .arg(StartSector(0, 3))))
      << "a partition without a letter is named by its start";
  EXPECT_TRUE(log.endsWith(QString::fromUtf8(
      "ハードディスクの読み取り検査が終了しました\n読み込みエラーのセクター : 1 個")))
      << log.toStdString();
  // The first box comes from the start with nothing ticked, the second from the end of the run. No
  // answers were scripted, so both got the default.
  const std::vector<std::string> asked = answers.texts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "ドライブが選択されていません。\nリストから検査するドライブを選択してくだ"
                      "さい。");
  EXPECT_EQ(asked[1], "ハードディスクの読み取り検査が終了しました\n\n読み込みエラーのセクター : "
                      "1 個");
  EXPECT_EQ(check.findChild<QProgressBar *>("1024")->value(), 100) << "a finished check stays full";
  EXPECT_EQ(check.findChild<QLabel *>("1023")->text(), QString("100 %"));
  EXPECT_EQ(check.findChild<QLabel *>("timeLeft")->text(), QString("00 : 00 : 00"));
  Shot(check, "CDiskReadCheckDlg_finished", {"1021", "1023", "timeLeft"},
       {"検査が完了しました。", "読み込みエラーのセクター : 1 個", "100 %"});

  // Closing while no check runs ends the window at once.
  Click(check, "1025");
  EXPECT_FALSE(check.isVisible());
}

// Cancelled with Yes while it runs: the cancel line in the log and a box, and the window
// stays open for a new check. Real time here: the worker's pause after a partition is the
// moment the cancel comes in.
TEST_F(DiskToolsTest, ReadCheckCancelledWhileRunningStaysOpen) {
  BuildMachine();
  m.machine().time_scale = 1;
  m.activate();
  const DiskSurvey survey = SurveyDisks();
  // The single Yes goes to the cancel question; the box that reports the cancelled check finds the
  // list empty and takes the default.
  ditest::Answers answers({plat::Answer::Yes});
  CDiskReadCheckDlg check(survey, 0);
  check.show();
  check.SetTicked(1, true);
  check.SetTicked(3, true);
  check.OnStart();
  const QString firstDone = QString::fromUtf8("(D:)ドライブの検査が完了しました。");
  // The wait ends as soon as D: is reported finished, which leaves the pause before the next
  // partition for the cancel. If the worker got through the second partition first, the missing
  // line checked below would appear.
  ASSERT_TRUE(RunUntil([&] { return check.LogText().contains(firstDone); }));
  Shot(check, "CDiskReadCheckDlg_running", {"1021", "1022", "1023", "1024"},
       {"検査中のセクター : ", "100 %"});
  // The same button closes an idle window and asks to cancel a running check. After the Yes the
  // run still needs time to stop, hence the second wait before the log is read.
  Click(check, "1025");
  EXPECT_TRUE(check.isVisible());
  ASSERT_TRUE(RunUntil([&] { return !check.Running(); }));
  EXPECT_TRUE(check.isVisible());
  EXPECT_TRUE(check.LogText().endsWith(
      QString::fromUtf8("ハードディスクの読み取り検査をキャンセルしました。")));
  EXPECT_FALSE(check.LogText().contains(
      QString::fromUtf8("ドライブ [開始セクター : %1] の検査が完了しました。")
          .arg(StartSector(0, 3))))
      << "the second partition was not read to its end";
  EXPECT_TRUE(check.findChild<QPushButton *>("1")->isEnabled());
  EXPECT_EQ(answers.texts(),
            (std::vector<std::string>{"検査をキャンセルしますか？",
                                      "ハードディスクの読み取り検査をキャンセルしました。"}));
}

TEST_F(DiskToolsTest, DumpDialogFromTheViewerWritesTheChosenRange) {
  BuildMachine();
  m.activate();
  ditest::Answers answers;
  CDiskViewDlg viewer(0, "Inspect Disk", 512);
  // The viewer's current sector becomes the start of the dump range; the end starts out as the
  // last sector of the disk.
  viewer.findChild<QLineEdit *>("1012")->setText(QString::number(StartSector(0, 0)));
  const fs::path out = m.dir() / "dump.txt";
  bool ran = false;
  // Stands in for the modal loop, which would block the test: the dialog is operated inside this
  // callback and the return value serves as its result. Any dialog other than the dump dialog is
  // answered with 0.
  viewer.runModal = [&](QDialog &d) {
    auto *dump = dynamic_cast<SaveDumpFile *>(&d);
    if (!dump)
      return 0;
    ran = true;
    EXPECT_EQ(dump->model().start(), StartSector(0, 0));
    EXPECT_EQ(dump->model().end(), 204799u);
    auto *end = dump->findChild<QLineEdit *>("1138");
    end->setText(QString::number(StartSector(0, 0) + 1));
    // Qt emits textEdited only for typing and not for setText, so the signal is sent by hand.
    // Without it the model would keep the end at 204799 and the dump would cover the rest of the
    // disk.
    emit end->textEdited(end->text());
    dump->OnBrowse();
    EXPECT_EQ(dump->findChild<QLineEdit *>("1166")->text().toStdString(), out.string());
    Click(*dump, "1160");
    // The dump runs on after the click, so the progress bar and the file are only meaningful once
    // this returns.
    dump->WaitForDump();
    EXPECT_EQ(dump->findChild<QProgressBar *>("1137")->value(), 100);
    // Raw bytes swap the extension of the chosen file.
    dump->findChild<QRadioButton *>("1173")->setChecked(true);
    EXPECT_EQ(dump->findChild<QLineEdit *>("1166")->text().toStdString(),
              (m.dir() / "dump.img").string());
    Click(*dump, "1160");
    dump->WaitForDump();
    // The picture of the finished dump shows the file's name only: test folders are long.
    dump->findChild<QLineEdit *>("1166")->setText("dump.img");
    Shot(*dump, "SaveDumpFile_saved", {"1137", "1160", "1173"});
    return 1;
  };
  // The browse button proposes the model's name over the range.
  std::string proposed;
  // Plays the file dialog: it keeps the proposed name for the check below and answers with the
  // test's path. The dump dialog can be found under the viewer at this moment because it is open
  // as the viewer's child.
  auto choose = [&](const std::string &p) {
    proposed = p;
    // The edit holds the proposed name while the file is asked for.
    Shot(*viewer.findChild<SaveDumpFile *>(), "SaveDumpFile_range",
         {"1167", "1138", "1168", "1169", "1171", "1166", "1160"},
         {"出力する範囲の指定", "0～204799", "テキスト", "バイナリ", "保存先フォルダ："});
    return out.string();
  };
  // Wraps the callback set above so that the dump dialog gets its file chooser before it is
  // operated. The old callback is copied into the capture before the assignment replaces it;
  // calling viewer.runModal from in here would recurse without end.
  viewer.runModal = [inner = viewer.runModal, &choose](QDialog &d) {
    if (auto *dump = dynamic_cast<SaveDumpFile *>(&d))
      dump->chooseFile = choose;
    return inner(d);
  };
  Click(viewer, "1159");
  // The checks inside the callback count only if it ran; a dump dialog that never opened would
  // otherwise go unnoticed there.
  ASSERT_TRUE(ran);
  EXPECT_EQ(proposed, "Inspect Disk_" + std::to_string(StartSector(0, 0)) + "-" +
                          std::to_string(StartSector(0, 0) + 1) + ".txt");
  const std::string text = ditest::file_text(out);
  // Two sectors, each of 32 lines for 16 bytes apiece with 56 characters to a line, plus one
  // character after the sector: 2 * 1793 = 3586.
  EXPECT_EQ(text.size(), 2u * (32u * 56u + 1u));
  EXPECT_TRUE(text.starts_with("0000 : EB 52 90 4E 54 46 53 20 ")) << text.substr(0, 60);
  // The raw dump is the two sectors byte for byte, 1024 in all, with nothing added.
  EXPECT_EQ(ditest::file_bytes(m.dir() / "dump.img"),
            sktest::read_bytes(m.image(0), StartSector(0, 0) * 512, 1024));
  const std::vector<std::string> asked = answers.texts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], "ダンプを保存しました。");
}

TEST_F(DiskToolsTest, DriveLetterPolicyChangesOnlyTheChangedLetters) {
  BuildMachine();
  m.activate();
  ditest::Answers answers;
  // D: is hidden now; so is Q:, which no volume holds.
  ASSERT_EQ(SetDriveLetterHidePolicyOnExplorer('D', 1), 1);
  ASSERT_EQ(SetDriveLetterHidePolicyOnExplorer('Q', 1), 1);
  {
    CSetDriveLetterPolicy policy;
    // Only C and D have rows. Q is hidden in the policy but has no volume, so the dialog cannot
    // show it and must carry its setting through the save untouched.
    ASSERT_EQ(policy.rows().size(), 2u);
    EXPECT_EQ(policy.rows()[0].letter, 'C');
    EXPECT_EQ(policy.rows()[0].name, "SYSTEM (C:)");
    EXPECT_TRUE(policy.rows()[1].hidden);
    auto *list = policy.findChild<QTreeWidget *>("1133");
    EXPECT_EQ(list->topLevelItem(1)->text(1), QString::fromUtf8("非表示"));
    EXPECT_EQ(list->topLevelItem(1)->checkState(0), Qt::Checked);
    Shot(policy, "CSetDriveLetterPolicy", {"1133", "1", "2"},
         {"エクスプローラー上に【表示しない】ドライブレターを選択してください。", "SYSTEM (C:)",
          "非表示"});
    // Swaps the two states, C to hidden and D to shown, so the save has to set one letter and
    // clear another while Q stays.
    policy.SetTicked(0, true);
    policy.SetTicked(1, false);
    Click(policy, "1");
    EXPECT_EQ(policy.result(), QDialog::Accepted);
  }
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('C'), 1);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('D'), 0);
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('Q'), 1) << "a letter without a volume is kept";
  {
    // A new dialog starts from the saved policy. Confirming it without a change must leave the
    // policy alone and give the other message, the one without a restart.
    CSetDriveLetterPolicy unchanged;
    Click(unchanged, "1");
  }
  EXPECT_EQ(GetDriveLetterHidePolicyOnExplorer('C'), 1);
  EXPECT_EQ(answers.texts(), (std::vector<std::string>{
                                 "設定を変更しました。\nコンピューターを再起動させてください。",
                                 "変更はありませんでした。"}));
}

// Runs a tool and returns its exit status and trimmed output as one text, such as "0: 17", so that
// a single comparison covers both.
std::string Tool(const std::vector<std::string> &argv) {
  auto run = fixture::run_tool(argv);
  return std::to_string(run.status) + ": " +
         QString::fromStdString(run.output).trimmed().toStdString();
}

TEST_F(DiskToolsTest, PartitionTableEditorWalksTheChainAndShowsWhatWasWritten) {
  BuildMachine();
  m.activate();
  // The answers are used up in the order of the boxes: No to the first overwrite question, Yes to
  // the second, Ok to the box about two active rows, Yes to the third question. The final box
  // finds the list empty and takes the default. A box added or dropped in between shifts the
  // answers after it.
  ditest::Answers answers(
      {plat::Answer::No, plat::Answer::Yes, plat::Answer::Ok, plat::Answer::Yes});
  const std::string image = m.image(0).string();
  CPartTableEditDlg editor(0);
  auto *sector = editor.findChild<QLineEdit *>("1086");
  auto *previous = editor.findChild<QPushButton *>("1016");
  auto *next = editor.findChild<QPushButton *>("1017");
  ASSERT_TRUE(sector && previous && next);
  EXPECT_EQ(sector->text(), "0");
  EXPECT_FALSE(previous->isEnabled());
  EXPECT_EQ(editor.Field(0, kFieldType)->text(), "07");
  EXPECT_EQ(editor.Field(0, kFieldBoot)->text(), "80");
  EXPECT_EQ(editor.Field(2, kFieldType)->text(), "0F");
  EXPECT_EQ(editor.Field(0, kFieldStartLba)->text(), QString::number(StartSector(0, 0)));
  Shot(editor, "CPartTableEditDlg_mbr", {"1086", "1087", "1123", "1126", "1016", "1017", "1", "2"},
       {"パーティションテーブル開始セクター :", "テーブル修正", "開始セクター"});

  // Three extended boot records follow, each describing one logical drive.
  for (size_t logical : {3u, 4u, 5u}) {
    ASSERT_TRUE(next->isEnabled()) << logical;
    next->click();
    // The first entry of an extended boot record gives its start relative to that record, so the
    // absolute start of the logical drive is the record's own sector plus the field.
    const uint64_t ebr = sector->text().toULongLong();
    EXPECT_EQ(ebr + editor.Field(0, kFieldStartLba)->text().toULongLong(), StartSector(0, logical));
  }
  EXPECT_FALSE(next->isEnabled());
  Shot(editor, "CPartTableEditDlg_ebr", {"1086", "1016"});
  // Goes back to sector 0, because a write goes to the table on display and the edits below are
  // meant for the primary one.
  while (previous->isEnabled())
    previous->click();

  // No at the question, or two active rows: the disk stays as it was.
  const std::vector<uint8_t> before = sktest::read_bytes(m.image(0), 0, 512);
  // Types are read as hexadecimal and keep their low eight bits, so 117 becomes 17. The text stays
  // in the field through the two refused writes and is finally written by the third.
  editor.Field(1, kFieldType)->setText("117");
  EXPECT_EQ(editor.OnWrite(), PartTableEditModel::WriteResult::Nothing);
  // Row 0 already carries 80, so this makes a second active row. The refusal comes only after the
  // overwrite question was answered with Yes, which is why that attempt uses up two answers.
  editor.Field(1, kFieldBoot)->setText("80");
  EXPECT_EQ(editor.OnWrite(), PartTableEditModel::WriteResult::MultipleActive);
  EXPECT_EQ(sktest::read_bytes(m.image(0), 0, 512), before);

  // Written: the field shows the type the disk now holds (17), not what was typed (117).
  editor.Field(1, kFieldBoot)->setText("00");
  EXPECT_EQ(editor.OnWrite(), PartTableEditModel::WriteResult::Written);
  EXPECT_EQ(editor.Field(1, kFieldType)->text(), "17");
  Shot(editor, "CPartTableEditDlg_written", {"1088"}, {"17"});
  // sfdisk numbers partitions from 1, so the editor's row 1 is its partition 2. The tool reads the
  // image itself, independently of what the editor shows.
  EXPECT_EQ(Tool({"sfdisk", "--part-type", image, "2"}), "0: 17");
  const std::string verify = Tool({"sfdisk", "--verify", image});
  EXPECT_TRUE(verify.starts_with("0: ")) << verify;
  const std::vector<std::string> asked = answers.texts();
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], "ディスク0（セクター 0）のパーティションテーブルの値を上書きしますか？");
  EXPECT_EQ(asked[2], "アクティブフラグが複数設定されています。");
  EXPECT_EQ(asked[4], "パーティションテーブルを書き換えました。");
}

TEST_F(DiskToolsTest, PartitionTableEditorShowsAndKeepsTheProtectiveMbrOfAGptDisk) {
  BuildMachine();
  m.activate();
  ditest::Answers answers({plat::Answer::Yes});
  CPartTableEditDlg editor(1);
  EXPECT_EQ(editor.Field(0, kFieldType)->text(), "EE");
  EXPECT_EQ(editor.Field(1, kFieldType)->text(), "00");
  // The protective MBR has no extended entry, so there is no further table to step to.
  EXPECT_FALSE(editor.findChild<QPushButton *>("1017")->isEnabled());
  // The fields are written back unedited. The GPT must still pass sgdisk afterwards, which shows
  // that unpacking and packing the protective entry does it no harm.
  EXPECT_EQ(editor.OnWrite(), PartTableEditModel::WriteResult::Written);
  const std::string verify = Tool({"sgdisk", "-v", m.image(1).string()});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  Shot(editor, "CPartTableEditDlg_gpt", {"1086", "1087"}, {"EE"});
}

TEST_F(DiskToolsTest, EditorOfADiskWithoutSignatureShowsSectorZeroOnly) {
  m.add_blank(1 << 20);
  m.activate();
  CPartTableEditDlg editor(0);
  // A missing signature is not a failed read: the table counts as loaded, with sector 0 as the
  // only link of the chain and nowhere to step in either direction.
  EXPECT_TRUE(editor.model().loaded());
  EXPECT_EQ(editor.model().chain().size(), 1u);
  EXPECT_FALSE(editor.findChild<QPushButton *>("1016")->isEnabled());
  EXPECT_FALSE(editor.findChild<QPushButton *>("1017")->isEnabled());
}

// The program itself on a machine: it surveys the disks and keeps its main window open.
TEST_F(DiskToolsTest, ProgramStartsOnAMachineAndKeepsItsWindowOpen) {
  BuildMachine();
  m.activate();
  plat::ProcessOptions options;
  options.hidden = true;
  // The child process shares no memory with the test; it finds the machine through the folder
  // named in its environment. The offscreen platform lets it run without a display.
  options.env = {{"DUPLORA_MACHINE", m.dir().string()}, {"QT_QPA_PLATFORM", "offscreen"}};
  auto program = plat::Process::start(ditest::program().string(), {}, options);
  ASSERT_TRUE(program.ok()) << program.error().text();
  // Gives the program time to survey the disks and open its window; one that failed at the start
  // would have exited by the check that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(program->is_running()) << "the main window stays until it is closed";
  // Nobody closes the window, so the process has to be ended here and then waited for.
  ASSERT_TRUE(program->kill().ok());
  (void)program->wait();
}

// The main window's flows, each started through its control's or command's object name.
TEST_F(DiskToolsTest, MainFlowsThroughObjectNames) {
  BuildMachine();
  m.activate();
  // The read check's end box, then the table editor's question.
  ditest::Answers answers({plat::Answer::Ok, plat::Answer::Yes});
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  dlg.show();
  auto *combo = dlg.findChild<QComboBox *>("1000");
  auto *list = dlg.findChild<QTreeWidget *>("1010");
  ASSERT_TRUE(combo && list);
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "C:*");
  // Triggers a menu command by its object name. It requires the action to be enabled first,
  // because Qt ignores trigger() on a disabled one and the flow would be skipped without a trace.
  auto command = [&](const char *id) {
    auto *action = dlg.findChild<QAction *>(id);
    ASSERT_NE(action, nullptr) << id;
    ASSERT_TRUE(action->isEnabled()) << id;
    action->trigger();
  };

  std::vector<std::string> opened;
  // Takes the place of every modal loop of the main window: it records the dialog's object name,
  // operates the dialog according to its type and returns 1. The list of names later proves which
  // dialogs opened and in what order.
  dlg.runModal = [&](QDialog &d) {
    opened.push_back(d.objectName().toStdString());
    if (auto *boot = dynamic_cast<CBootSectorDlg *>(&d)) {
      EXPECT_EQ(boot->page().values[1], "NTFS    ");
    }
    if (auto *check = dynamic_cast<CDiskReadCheckDlg *>(&d)) {
      check->SetTicked(0, true);
      Click(*check, "1");
      // The run has to end before the callback returns, since the main window then carries on as
      // if the dialog had been closed.
      EXPECT_TRUE(RunUntil([&] { return !check->Running(); }));
      EXPECT_TRUE(
          check->LogText().contains(QString::fromUtf8("(C:)ドライブの検査が完了しました。")));
    }
    if (auto *editor = dynamic_cast<CPartTableEditDlg *>(&d)) {
      // Changes D: from type 0C to 0B. The button asks the overwrite question, which takes the
      // scripted Yes, and sfdisk later prints the new type as "b".
      editor->Field(1, kFieldType)->setText("0B");
      Click(*editor, "1");
      EXPECT_EQ(editor->Field(1, kFieldType)->text(), "0B");
    }
    return 1;
  };
  // Boot sector view of the NTFS row, read check, table editor.
  emit list->itemDoubleClicked(list->topLevelItem(0), 0);
  command("32781");
  command("32789");
  EXPECT_EQ(opened, (std::vector<std::string>{"151", "141", "152"}));
  EXPECT_EQ(Tool({"sfdisk", "--part-type", m.image(0).string(), "2"}), "0: b");
  EXPECT_NE(dlg.findChild<QAction *>("32793"), nullptr) << "not Windows PE";

  // The viewer pages and searches.
  command("32783");
  auto *viewer = dlg.findChild<CDiskViewDlg *>();
  ASSERT_NE(viewer, nullptr);
  Click(*viewer, "1017");
  Click(*viewer, "1019");
  // The two buttons together move the view from sector 0 to 2048, one step of 1 and one of 2047.
  EXPECT_EQ(viewer->findChild<QLineEdit *>("1012")->text(), QString::number(1 + 2047));
  viewer->findChild<QLineEdit *>("1012")->setText(QString::number(StartSector(0, 0)));
  viewer->findChild<QLineEdit *>("1135")->setText("NTFS");
  Click(*viewer, "1134");
  // The search window is not looked up under the viewer but among the application's top-level
  // widgets, and only a visible one counts.
  auto windows = QApplication::topLevelWidgets();
  SearchMessage *search = nullptr;
  for (QWidget *w : windows) {
    if (auto *s = dynamic_cast<SearchMessage *>(w); s && s->isVisible())
      search = s;
  }
  ASSERT_NE(search, nullptr);
  // Waiting ends the search itself; the events processed next bring its last results into the
  // window, so both steps must come before the text is read.
  search->search().Wait();
  QCoreApplication::processEvents();
  // The OEM ID of an NTFS boot sector starts at byte 3, after the three jump bytes, hence offset 3
  // in the partition's first sector.
  EXPECT_TRUE(search->ResultText().contains(
      QString::fromUtf8("セクター:%1,オフセット:3").arg(StartSector(0, 0))))
      << search->ResultText().toStdString();
  EXPECT_EQ(search->findChild<QLabel *>("1141")->text(), QString("100"));
  EXPECT_EQ(search->findChild<QProgressBar *>("1137")->value(), 100);
  search->close();
  viewer->close();
  Shot(dlg, "CDiskInspectorNeoDlg_tools_menu", {"1000", "1010"});
}

// The file wpeinit.exe under Windows\System32 of drive X is what makes this machine count as
// Windows PE. Only the policy command disappears; the table editor's 32789 must stay, which also
// shows that the menu was built at all.
TEST_F(DiskToolsTest, WindowsPeHasNoDriveLetterPolicyCommand) {
  m.folder_volume('X', "pe");
  fs::create_directories(m.dir() / "pe" / "Windows" / "System32");
  std::ofstream(m.dir() / "pe" / "Windows" / "System32" / "wpeinit.exe") << "MZ";
  m.activate();
  CDiskInspectorNeoDlg dlg(SurveyDisks(), StartupOptions{});
  EXPECT_EQ(dlg.findChild<QAction *>("32793"), nullptr);
  EXPECT_NE(dlg.findChild<QAction *>("32789"), nullptr);
}

} // namespace
