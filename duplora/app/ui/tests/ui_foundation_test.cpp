// Tests of the user interface's foundation: the prompt bridge, the fonts and their Japanese
// faces, the drawn pictures, the picture conversion and the scaling the options see.
#include <QFontInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/app/ui/ui_image.h"
#include "duplora/app/ui/ui_resources.h"
#include "duplora/app/ui/window_pictures.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/system_helpers.h"

namespace {

class FoundationTest : public uitest::UiMachineTest {};

// Without a person (offscreen, on a test machine) the bridge leaves questions to the script
// and the defaults; each box is logged at the level of its icon.
TEST_F(FoundationTest, MessageBoxesLogByIconAndTakeScriptedAnswers) {
  InstallPromptBridge();
  EXPECT_FALSE(IsInteractiveUi());
  Answers(R"([{"match": "続けますか", "answer": "yes"}])");
  EXPECT_EQ(UiMessageBox("続けますか？", kMbYesNo | kMbIconWarning | kMbDefButton2), kIdYes);
  EXPECT_EQ(UiMessageBox("止めますか？", kMbYesNo | kMbIconQuestion | kMbDefButton2), kIdNo);
  EXPECT_EQ(UiMessageBox("完了しました。", kMbOk | kMbIconInformation), kIdOk);
  EXPECT_EQ(UiMessageBox("失敗しました。", kMbOkCancel | kMbIconError), kIdOk);
  const auto asked = plat::recorded();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].by, plat::AnsweredBy::Script);
  EXPECT_EQ(asked[1].question.default_answer, plat::Answer::No);
  EXPECT_EQ(asked[3].question.buttons, plat::Buttons::OkCancel);
  EXPECT_EQ(asked[3].question.caption, kAppTitle);
  EXPECT_EQ(machine_->CountLog(" c]\t続けますか？"), 1);
  EXPECT_EQ(machine_->CountLog(" d]\t止めますか？"), 1);
  EXPECT_EQ(machine_->CountLog(" i]\t完了しました。"), 1);
  EXPECT_EQ(machine_->CountLog(" e]\t失敗しました。"), 1);
}

// A program that keeps pictures of its windows pictures the boxes nobody was shown too, in
// the order they were asked, with their text and buttons.
TEST_F(FoundationTest, UnshownBoxesArePicturedWhenPicturesAreKept) {
  InstallPromptBridge();
  const std::filesystem::path dir = machine_->dir() / "pictures";
  KeepWindowPictures(dir);
  ASSERT_EQ(WindowPicturesDir(), dir);
  EXPECT_EQ(UiMessageBox("コピー先ディスクのデータはすべて失われます。\nよろしいですか？",
                         kMbYesNo | kMbIconWarning | kMbDefButton2),
            kIdNo);
  EXPECT_EQ(UiMessageBox("完了しました。", kMbOk | kMbIconInformation), kIdOk);
  QCoreApplication::processEvents();
  const std::string names[] = {"QMessageBox-box001-close.png", "QMessageBox-box002-close.png"};
  QSize sizes[2];
  for (int i = 0; i < 2; ++i) {
    const QImage image(QString::fromStdString((dir / names[i]).string()));
    ASSERT_FALSE(image.isNull()) << names[i];
    sizes[i] = image.size();
  }
  // The question's longer text and two buttons make the wider box.
  EXPECT_GT(sizes[0].width(), sizes[1].width());
}

TEST_F(FoundationTest, StyleBits) {
  EXPECT_EQ(PromptButtonsOfStyle(kMbAbortRetryIgnore), plat::Buttons::AbortRetryIgnore);
  EXPECT_EQ(PromptButtonsOfStyle(kMbYesNoCancel | kMbIconError), plat::Buttons::YesNoCancel);
  EXPECT_EQ(PromptDefaultOfStyle(kMbYesNoCancel | kMbDefButton3), plat::Answer::Cancel);
  EXPECT_EQ(PromptDefaultOfStyle(kMbOk | kMbDefButton3), plat::Answer::Ok);
  EXPECT_EQ(PromptIconOfStyle(kMbIconQuestion | kMbTopmost), plat::Icon::Question);
  EXPECT_EQ(LogLevelOfIconStyle(kMbIconQuestion), 0);
}

// The windows' Japanese font names reach an installed Japanese face, and its glyphs render.
TEST_F(FoundationTest, JapaneseFontsRender) {
  for (const char *name : {"MS UI Gothic", "ＭＳ Ｐゴシック", "ＭＳ ゴシック"}) {
    QFont font(QString::fromUtf8(name));
    font.setPixelSize(16);
    const QString family = QFontInfo(font).family();
    EXPECT_TRUE(family.contains(QStringLiteral("IPA")) || family.contains(QStringLiteral("Noto")))
        << name << " -> " << family.toStdString();
    EXPECT_TRUE(QFontMetrics(font).inFontUcs4(U'デ'));
  }
  // A Japanese line draws ink.
  QImage image(200, 30, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  QFont font(QStringLiteral("ＭＳ Ｐゴシック"));
  font.setPixelSize(16);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, 200, 30), Qt::AlignCenter, QStringLiteral("コピーの進行状況"));
  painter.end();
  int ink = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 200; ++x)
      ink += image.pixelColor(x, y).lightness() < 128;
  EXPECT_GT(ink, 50);
}

// g_UiFont goes to every control but picture controls; the sheet callback sets its font before
// creation only; sizes stay as given (Qt scales the windows itself).
TEST_F(FoundationTest, UiFontAndSheetCallback) {
  CreateUiFont();
  ASSERT_NE(g_UiFont, nullptr);
  EXPECT_EQ(g_UiFont->pixelSize(), 16);
  EXPECT_EQ(ScaleByDpi(16), 16);
  QWidget page;
  auto *edit = new QLineEdit(&page);
  auto *picture = new QLabel(&page);
  picture->setPixmap(LoadBitmapResource(294));
  const QFont pictureFont = picture->font();
  ApplyUiFontToChildren(&page);
  EXPECT_EQ(edit->font().family(), QStringLiteral("MS UI Gothic"));
  EXPECT_EQ(picture->font(), pictureFont);
  EXPECT_EQ(SetChildFontProc(nullptr, &page), 1);

  QWidget sheet;
  EXPECT_EQ(WizardPropSheetCallback(&sheet, 1), 0);
  EXPECT_NE(sheet.font().pointSize(), 12);
  EXPECT_EQ(WizardPropSheetCallback(&sheet, kSheetPreCreate), 0);
  EXPECT_EQ(sheet.font().family(), QStringLiteral("MS UI Gothic"));
  EXPECT_EQ(sheet.font().pointSize(), 12);
  DeleteUiFont();
  EXPECT_EQ(g_UiFont, nullptr);
}

TEST_F(FoundationTest, Pictures) {
  struct Case {
    unsigned id;
    QSize size;
  };
  const Case cases[] = {{254, {800, 560}},   {294, {800, 110}},          {295, {1600, 220}},
                        {296, {800, 110}},   {297, {1600, 220}},         {298, {800, 560}},
                        {299, {1600, 1120}}, {0x10000 | 298, {800, 560}}};
  for (const Case &c : cases) {
    const QPixmap pixmap = LoadBitmapResource(c.id);
    EXPECT_EQ((QSizeF(pixmap.size()) / pixmap.devicePixelRatio()).toSize(), c.size) << c.id;
  }
  EXPECT_FALSE(LoadIconResource(128).isNull());
  EXPECT_FALSE(LoadIconResource(151).isNull());
  EXPECT_TRUE(LoadIconResource(129).isNull());
}

// BMP and JPEG out of any picture the toolkit reads; other formats, missing sources and paths
// beyond 259 characters fail.
TEST_F(FoundationTest, ConvertImageFile) {
  const auto dir = machine_->dir();
  const std::string source = (dir / "banner.png").string();
  ASSERT_TRUE(LoadBitmapResource(294).toImage().save(QString::fromStdString(source), "PNG"));
  struct Case {
    std::string target;
    int format;
    int expected;
    const char *kind;
  };
  const Case cases[] = {{(dir / "banner.bmp").string(), 0, 1, "bmp"},
                        {(dir / "banner.jpg").string(), 1, 1, "jpeg"},
                        {(dir / "banner.gif").string(), 2, 0, ""},
                        {(dir / std::string(300, 'x')).string(), 0, 0, ""}};
  for (const Case &c : cases) {
    EXPECT_EQ(ConvertImageFile(source, c.target, c.format), c.expected) << c.format;
    if (c.expected == 1) {
      EXPECT_EQ(QImageReader(QString::fromStdString(c.target)).format(), QByteArray(c.kind));
    }
  }
  EXPECT_EQ(ConvertImageFile((dir / "missing.png").string(), (dir / "m.bmp").string(), 0), 0);
  // A Windows path goes through the machine's drive letters (C: is its system folder).
  EXPECT_EQ(ConvertImageFile(source, "C:\\banner.bmp", 0), 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "sysroot" / "banner.bmp"));
}

} // namespace

namespace {

// A box naming a long path wraps the path inside the box at its separators instead of running
// past the box's edge.
TEST_F(FoundationTest, BoxesWrapLongPaths) {
  const std::string folder = "/work/build/test/fixtures/p12345/mirror_wizard_host_mounted_target/"
                             "mnt/volume_of_disk_3/Images/Backups/2026/December/Weekly/Disk0/"
                             "backup_of_the_system_disk_before_the_upgrade.dsk";
  const std::string windows = "C:\\Users\\Administrator\\Documents\\Duplora\\Images\\"
                              "Weekly\\Disk0\\2026-12-18\\Before_the_upgrade_of_the_system\\"
                              "backup_of_the_system_disk_before_the_upgrade.dsk";
  for (const std::string &path : {folder, windows}) {
    plat::Question question;
    question.text = "ディスクイメージファイル [ " + path + " ] がオープンできません。";
    question.caption = "MirrorWizard";
    question.icon = plat::Icon::Error;
    std::map<QAbstractButton *, plat::Answer> answers;
    const std::unique_ptr<QMessageBox> box = BuildQuestionBox(question, answers);
    box->show();
    QCoreApplication::processEvents();
    const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    const QRect laidOut =
        QFontMetrics(label->font())
            .boundingRect(QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, label->text());
    EXPECT_LE(laidOut.width(), label->width()) << path;
    EXPECT_LE(label->geometry().right(), box->width()) << path;
    EXPECT_EQ(answers.size(), 1u);
    box->hide();
  }
}

// A sentence that fits the screen is not wrapped before its last syllables.
TEST_F(FoundationTest, BoxesKeepASentenceThatFitsOnOneLine) {
  plat::Question question;
  question.text = "ドライブ文字のあるドライブ上のディスクイメージファイルを選択してください。";
  question.caption = "MirrorWizard";
  std::map<QAbstractButton *, plat::Answer> answers;
  const std::unique_ptr<QMessageBox> box = BuildQuestionBox(question, answers);
  box->show();
  QCoreApplication::processEvents();
  const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
  ASSERT_NE(label, nullptr);
  const QFontMetrics metrics(label->font());
  const QRect laidOut =
      metrics.boundingRect(QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, label->text());
  EXPECT_LT(laidOut.height(), 2 * metrics.lineSpacing()) << label->width();
  EXPECT_LE(box->width(), box->screen()->availableGeometry().width());
  box->hide();
}

// A question that names its buttons shows its own texts; a list that does not fit its buttons
// leaves the standard texts.
TEST_F(FoundationTest, BoxesShowTheButtonsOwnTexts) {
  plat::Question question;
  question.buttons = plat::Buttons::YesNoCancel;
  question.labels = {"ファイルを置き換える(&R)", "ファイルは置き換えずスキップする(&S)",
                     "コピーをキャンセルする(&C)"};
  EXPECT_EQ(QuestionButtonTexts(question),
            QStringList({"ファイルを置き換える(&R)", "ファイルは置き換えずスキップする(&S)",
                         "コピーをキャンセルする(&C)"}));
  question.labels.pop_back();
  const QStringList standard = QuestionButtonTexts(question);
  ASSERT_EQ(standard.size(), 3);
  EXPECT_FALSE(standard.contains("ファイルを置き換える(&R)"));
  question.labels.clear();
  EXPECT_EQ(QuestionButtonTexts(question), standard);
}

} // namespace
