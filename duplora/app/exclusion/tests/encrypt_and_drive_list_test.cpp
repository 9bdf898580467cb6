// The drive encryption dialog (its list file, the list it builds from a drive, the stop between
// files, and its plain failure where the platform cannot encrypt) and the drive list box.
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "duplora/app/exclusion/driver_list_box.h"
#include "duplora/app/exclusion/encrypt_drive_dialog.h"
#include "duplora/app/exclusion/tests/exclusion_machine.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_constants.h"
#include "platform/prompt.h"
#include "testing/questions.h"

namespace {

namespace fs = std::filesystem;
using exclusiontest::ExclusionMachine;

// Within a few steps of each colour channel (the style may blend its frame in).
bool Near(const QColor &a, const QColor &b, int tolerance = 4) {
  // Channels are compared one by one and alpha is ignored: with the default tolerance 100 matches
  // 104 but not 105.
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Gives each test its own machine, named after the test, with a small file tree and a program
// folder for the list file. No list file is written here, so a test that needs one calls List
// before it runs the dialog.
class EncryptDialog : public uitest::UiTest {
protected:
  void SetUp() override {
    machine_ = std::make_unique<ExclusionMachine>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    program_ = machine_->dir() / "program";
    fs::create_directories(program_);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. TearDown
    // restores this value, or removes the variable when nothing was kept.
    if (const char *old = std::getenv("DUPLORA_BIN_DIR"))
      oldBin_ = old;
    setenv("DUPLORA_BIN_DIR", program_.c_str(), 1);
    // A fixed value for the %DUPLORA_TEST_SYSTEMROOT% entries, so the expanded paths do not depend
    // on the host.
    setenv("DUPLORA_TEST_SYSTEMROOT", "C:\\Windows", 1);
    machine_->Write("pagefile.sys", 10);
    machine_->Write("Windows/Fonts/a.ttf", 10);
    machine_->Write("Windows/System32/kernel.dll", 10);
    machine_->Write("Windows/System32/drivers/disk.sys", 10);
    machine_->Write("Users/abc/doc.txt", 10);
    machine_->Write("Users/abc/pic.jpg", 10);
    machine_->Write("Temp/cache/x.tmp", 10);
  }
  void TearDown() override {
    if (oldBin_.empty())
      unsetenv("DUPLORA_BIN_DIR");
    else
      setenv("DUPLORA_BIN_DIR", oldBin_.c_str(), 1);
    machine_.reset();
  }
  void List(const std::string &text) const {
    // Binary mode keeps the \r\n line ends as given. The temporary stream closes at the end of the
    // statement, so the file is complete when List returns.
    std::ofstream(program_ / "EncryptList.dat", std::ios::binary) << text;
  }

  std::unique_ptr<ExclusionMachine> machine_;
  fs::path program_;
  std::string oldBin_;
};

TEST_F(EncryptDialog, ListFile) {
  List("ignored before a header\r\n[Exclude Files]\r\n\\PAGEFILE.SYS\r\n*.sys\r\n"
       "%DUPLORA_TEST_SYSTEMROOT%\\System32\r\n[Must Files]\r\n%DUPLORA_TEST_SYSTEMROOT%\\Fonts\r\n"
       "D:\\Users\\abc\\*.jpg\r\n\r\n[Exclude Files]\r\n\\USERS\r\n");
  EncryptList list;
  // Drive 'E' replaces the C: that comes from the expanded variable, so C:\Windows\Fonts becomes
  // E:\Windows\Fonts, while the D: written out in the list stays. Exclusions are upper-cased and
  // "*.sys" loses its star; must entries keep their case and their star.
  ASSERT_TRUE(ReadEncryptList(program_ / "EncryptList.dat", 'E', list));
  EXPECT_EQ(list.Exclusions,
            (std::vector<std::string>{"\\PAGEFILE.SYS", ".SYS", "E:\\WINDOWS\\SYSTEM32"}));
  EXPECT_EQ(list.Musts, (std::vector<std::string>{"E:\\Windows\\Fonts", "D:\\Users\\abc\\*.jpg"}))
      << "the empty line ends the reading";
  EXPECT_FALSE(ReadEncryptList(program_ / "missing.dat", 'E', list));
  // Case is ignored and the entry has to stand at the end of the path: \a\pagefile.sys matches,
  // pagefile.sys.bak does not.
  EXPECT_TRUE(IsEncryptionExcluded("d:\\a\\pagefile.sys", {"\\PAGEFILE.SYS"}));
  EXPECT_FALSE(IsEncryptionExcluded("D:\\pagefile.sys.bak", {"\\PAGEFILE.SYS"}));
}

// The list of a drive: excluded paths and the content of excluded folders are left out, a must
// entry already listed is not listed twice, a must folder brings everything below it.
TEST_F(EncryptDialog, JobListAndStopAfterTheThirdFile) {
  // \TEMP keeps the folder out of the walk and the must entry D:\Temp brings it back with its
  // content. The doc.txt and *.jpg entries name files the walk has already listed, so they test
  // that nothing is listed twice.
  List("[Exclude Files]\r\n*.SYS\r\n\\SYSTEM32\r\n\\TEMP\r\n[Must Files]\r\n"
       "D:\\Users\\abc\\doc.txt\r\nD:\\Temp\r\nD:\\Users\\abc\\*.jpg\r\n");
  machine_->Answers(R"([{"match": "中止しますか", "answer": "yes"}])");
  CEncryptDriveDialog dlg;
  dlg.m_DriveLetter = 'D';
  std::vector<std::string> encrypted;
  // Takes the place of the real encryption and cancels from inside the third call, which is
  // answered "yes" by the prepared reply.
  dlg.m_EncryptFile = [&](const std::string &path) {
    encrypted.push_back(path);
    if (encrypted.size() == 3)
      dlg.OnCancel();
    return true;
  };
  dlg.show();
  // A job stopped by the user still answers true.
  EXPECT_TRUE(dlg.RunEncryptionJob('D'));
  const std::vector<std::string> expected = {"D:\\USERS",
                                             "D:\\USERS\\ABC",
                                             "D:\\USERS\\ABC\\DOC.TXT",
                                             "D:\\USERS\\ABC\\PIC.JPG",
                                             "D:\\WINDOWS",
                                             "D:\\WINDOWS\\FONTS",
                                             "D:\\WINDOWS\\FONTS\\A.TTF",
                                             "D:\\TEMP",
                                             "D:\\TEMP\\CACHE",
                                             "D:\\TEMP\\CACHE\\X.TMP"};
  // Both lists are sorted because only the content is compared, not the order in which the walk
  // and the must entries add paths.
  std::vector<std::string> sorted = dlg.FileList(), want = expected;
  std::sort(sorted.begin(), sorted.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
  ASSERT_EQ(dlg.FileList().size(), 10u);
  EXPECT_EQ(encrypted.size(), 3u);
  // With ten entries 20 is two tenths of 100: the entry being handled when the stop came is not
  // counted in the position.
  EXPECT_EQ(dlg.ProgressPos(), 20);
}

// A must entry that is a link on the drive (to a folder or a file of the drive) is not taken,
// nor anything reached through it; the walk lists no link either.
TEST_F(EncryptDialog, MustEntriesThatAreLinksAreLeftOut) {
  List("[Must Files]\r\nD:\\FolderLink\r\nD:\\FileLink\r\nD:\\Users\\abc\\doc.txt\r\n");
  // Link targets are relative to the folder holding the link, so both stay inside the drive.
  fs::create_directory_symlink("Temp", machine_->D() / "FolderLink");
  fs::create_symlink("Users/abc/doc.txt", machine_->D() / "FileLink");
  CEncryptDriveDialog dlg;
  dlg.m_DriveLetter = 'D';
  dlg.m_EncryptFile = [](const std::string &) { return true; };
  dlg.show();
  EXPECT_TRUE(dlg.RunEncryptionJob('D'));
  // Without this an empty list would pass the loop below unchecked.
  ASSERT_FALSE(dlg.FileList().empty());
  for (const std::string &path : dlg.FileList()) {
    // rfind with position 0 gives 0 only when the path starts with the prefix, so paths below the
    // link are caught as well. The prefix is in upper case like the listed paths.
    EXPECT_NE(path.rfind("D:\\FOLDERLINK", 0), 0u) << path;
    EXPECT_NE(path.rfind("D:\\FILELINK", 0), 0u) << path;
  }
}

TEST_F(EncryptDialog, FailsWithoutListFile) {
  CEncryptDriveDialog dlg;
  dlg.m_DriveLetter = 'D';
  // With encryption supplied here, the missing list file is what makes the dialog fail, and
  // Unavailable stays false.
  dlg.m_EncryptFile = [](const std::string &) { return true; };
  EXPECT_EQ(dlg.DoModal(), kIdCancel);
  EXPECT_TRUE(fixture::asked(CEncryptDriveDialog::FailureText()));
  EXPECT_FALSE(dlg.Unavailable());
}

// Where the platform cannot encrypt, the dialog says so and never reports an encrypted drive.
TEST_F(EncryptDialog, PlatformWithoutEncryptionSaysSo) {
  std::string why;
  EXPECT_FALSE(FileEncryptionAvailable(&why));
  EXPECT_NE(why.find("EFS"), std::string::npos);
  // The list file is present and m_EncryptFile is left unset, so the failure can only come from
  // the platform.
  List("[Exclude Files]\r\n*.SYS\r\n");
  CEncryptDriveDialog dlg;
  dlg.m_DriveLetter = 'D';
  EXPECT_EQ(dlg.DoModal(), kIdCancel);
  EXPECT_TRUE(dlg.Unavailable());
  EXPECT_TRUE(fixture::asked(CEncryptDriveDialog::UnavailableText()));
  EXPECT_TRUE(dlg.FileList().empty());
}

TEST_F(EncryptDialog, Screenshot) {
  List("[Exclude Files]\r\n*.SYS\r\n");
  CEncryptDriveDialog dlg;
  dlg.m_DriveLetter = 'D';
  int n = 0;
  dlg.m_EncryptFile = [&](const std::string &) {
    // DoModal blocks until the job ends, so the picture of the running state is taken from within
    // the fifth call.
    if (++n == 5) {
      auto shot = fixture::grab_window(dlg, "encrypt_drive_running", {"1018", "1020", "1023"},
                                       {"キャンセル(C)"});
      EXPECT_TRUE(shot.ok()) << shot.describe();
      EXPECT_FALSE(
          dlg.findChild<QPlainTextEdit *>(QStringLiteral("1018"))->toPlainText().isEmpty());
    }
    return true;
  };
  EXPECT_EQ(dlg.DoModal(), kIdOk);
  // Fewer than five calls would skip the picture and its checks without any failure.
  EXPECT_GE(n, 5);
}

// ---- the drive list box -----------------------------------------------------------------

class DriverListBoxTest : public uitest::UiTest {};

TEST_F(DriverListBoxTest, AttachesDrawsAndAnswersTheSelection) {
  QDialog dialog;
  auto *placeholder = new QListWidget(&dialog);
  placeholder->setObjectName(QStringLiteral("1100"));
  placeholder->setGeometry(10, 10, 220, 120);
  dialog.resize(240, 140);
  CDriverListBox box;
  // No child is named 1999, so Attach fails, and the same box can still be attached afterwards.
  EXPECT_FALSE(box.Attach(1999, &dialog, 7));
  ASSERT_TRUE(box.Attach(1100, &dialog, 7));
  EXPECT_EQ(box.m_Value, 7);
  EXPECT_EQ(box.parentWidget(), &dialog);
  EXPECT_EQ(box.geometry(), QRect(10, 10, 220, 120));
  box.addItems({QStringLiteral("c: system"), QStringLiteral("d: data"), QStringLiteral("e:")});
  EXPECT_EQ(box.GetSelectedText(), QString());
  box.setCurrentRow(1);
  EXPECT_EQ(box.GetSelectedText(), QStringLiteral("d: data"));

  auto shot = fixture::grab_window(dialog, "driver_list_box", {"1100"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  const QImage image = box.grab().toImage();
  const QRect selected = box.visualItemRect(box.item(1));
  const QRect plain = box.visualItemRect(box.item(0));
  const QColor highlight = CDriverListBox::BackgroundColour(box.palette(), true);
  const QColor complement = CDriverListBox::TextColour(box.palette(), true);
  // The mask drops alpha, which the inversion flips too: black text 000000 gives FFFFFF.
  EXPECT_EQ(complement.rgb() & 0xFFFFFF,
            ~box.palette().color(QPalette::WindowText).rgb() & 0xFFFFFF);
  // The selected line: highlight behind, text in the complement colour.
  const int frame = box.frameWidth();
  EXPECT_TRUE(Near(image.pixelColor(selected.right() - 20 + frame, selected.center().y() + frame),
                   highlight));
  int complementPixels = 0;
  // Starts at 24 to pass the icon, which covers 3 to 18. The wide tolerance of 40 also accepts
  // smoothed glyph edges.
  for (int x = selected.left() + 24; x < selected.left() + 90; ++x)
    for (int y = selected.top(); y <= selected.bottom(); ++y)
      if (Near(image.pixelColor(x + frame, y + frame), complement, 40))
        ++complementPixels;
  EXPECT_GT(complementPixels, 5);
  int plainComplement = 0;
  for (int x = plain.left() + 24; x < plain.left() + 90; ++x)
    for (int y = plain.top(); y <= plain.bottom(); ++y)
      if (Near(image.pixelColor(x + frame, y + frame), complement, 40) &&
          !Near(image.pixelColor(x + frame, y + frame),
                CDriverListBox::BackgroundColour(box.palette(), false), 40))
        ++plainComplement;
  EXPECT_EQ(plainComplement, 0) << "an unselected line keeps the window text colour";
  // Every line the same icon.
  const QImage icon0 = image.copy(plain.left() + 3 + frame, plain.top() + 1 + frame, 16, 16);
  // Row 2 is compared with row 0 because both are unselected; row 1 has the highlight behind it.
  const QImage icon2 = image.copy(box.visualItemRect(box.item(2)).left() + 3 + frame,
                                  box.visualItemRect(box.item(2)).top() + 1 + frame, 16, 16);
  EXPECT_EQ(icon0, icon2);
  // Two null images would compare equal, so the match above needs this check.
  EXPECT_FALSE(icon0.isNull());
}

} // namespace
