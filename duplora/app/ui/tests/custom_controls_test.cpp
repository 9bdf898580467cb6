// Tests of the custom controls: the log box, the text progress bar, the sorting list, the
// splitter and the picture control.
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>
#include <cstring>
#include <optional>

#include "duplora/app/ui/bitmap_static.h"
#include "duplora/app/ui/my_edit.h"
#include "duplora/app/ui/tests/ui_test_env.h"
#include "duplora/app/ui/text_progress_ctrl.h"
#include "duplora/app/ui/ui_resources.h"
#include "duplora/app/ui/ui_sort_list_ctrl.h"
#include "duplora/app/ui/ui_splitter_ctrl.h"

namespace {

using KeyAction = CMyEdit::KeyAction;

class CustomControlsTest : public uitest::UiTest {};

TEST_F(CustomControlsTest, LogBoxKeys) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    const char *text;
    KeyAction expected;
  };
  const Case cases[] = {
      {Qt::Key_A, Qt::ControlModifier, false, "\x01", KeyAction::SelectAll},
      {Qt::Key_C, Qt::ControlModifier, false, "\x03", KeyAction::Copy},
      {Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, false, "\x01", KeyAction::Drop},
      {Qt::Key_C, Qt::ControlModifier, true, "\x03", KeyAction::Drop},
      {Qt::Key_V, Qt::ControlModifier, false, "\x16", KeyAction::Drop},
      {Qt::Key_X, Qt::NoModifier, false, "x", KeyAction::Drop},
      {Qt::Key_Backspace, Qt::NoModifier, false, "\b", KeyAction::Drop},
      {Qt::Key_Delete, Qt::NoModifier, false, "", KeyAction::Drop},
      {Qt::Key_Return, Qt::NoModifier, false, "\r", KeyAction::Drop},
      {Qt::Key_Down, Qt::NoModifier, false, "", KeyAction::Default},
      {Qt::Key_End, Qt::ShiftModifier, false, "", KeyAction::Default},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CMyEdit::KeyActionFor(c.key, c.modifiers, c.repeat, QString::fromLatin1(c.text)),
              c.expected)
        << "key " << c.key;
}

// Typing changes nothing; Ctrl+A then Ctrl+C puts the whole log on the clipboard.
TEST_F(CustomControlsTest, LogBoxIsReadOnlyAndCopiesEverything) {
  CMyEdit edit;
  edit.SetTextAndScrollToEnd(QStringLiteral("一行目\r\n二行目\r\n"));
  edit.show();
  QTest::keyClicks(&edit, QStringLiteral("abc"));
  QTest::keyClick(&edit, Qt::Key_Backspace);
  QTest::keyClick(&edit, Qt::Key_Delete);
  EXPECT_EQ(edit.toPlainText(), QStringLiteral("一行目\n二行目"));
  QApplication::clipboard()->clear();
  QTest::keyClick(&edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("一行目\n二行目"));
}

TEST_F(CustomControlsTest, ProgressBarWidthAndText) {
  CTextProgressCtrl bar;
  bar.resize(200, 20);
  EXPECT_EQ(bar.BarWidthFor(200), 0);
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("0%"));
  bar.SetPos(50);
  EXPECT_EQ(bar.BarWidthFor(200), 100);
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("50%"));
  bar.SetWindowText(QStringLiteral("ファイル"));
  EXPECT_EQ(bar.DisplayText(), QStringLiteral("ファイル"));
  // An empty or reversed range draws no bar and divides by nothing.
  for (auto [low, high] : {std::pair{0, 0}, std::pair{10, 5}}) {
    bar.SetRange(low, high);
    bar.SetPos(7);
    EXPECT_EQ(bar.BarWidthFor(200), 0);
  }
  bar.SetRange(0, 100);
  EXPECT_EQ(bar.SetPos(250), 7);
  EXPECT_EQ(bar.BarWidthFor(200), 200);
}

// Setting the same position twice redraws once.
TEST_F(CustomControlsTest, ProgressBarRepaintsOnlyOnChange) {
  CTextProgressCtrl bar;
  bar.resize(200, 20);
  bar.show();
  const int before = bar.RepaintRequests();
  EXPECT_EQ(bar.SetPos(30), 0);
  EXPECT_EQ(bar.SetPos(30), 30);
  EXPECT_EQ(bar.RepaintRequests(), before + 1);
}

// The text buffer request: a zero or negative size writes nothing; a short buffer gets whole
// characters and the terminator.
TEST_F(CustomControlsTest, ProgressBarTextIntoBuffers) {
  CTextProgressCtrl bar;
  bar.SetWindowText(QStringLiteral("あいう"));
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(bar.GetWindowText(buffer, 0), 0);
  EXPECT_EQ(bar.GetWindowText(buffer, -5), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(bar.GetWindowText(nullptr, 8), 0);
  EXPECT_EQ(bar.GetWindowText(buffer, 8), 6); // two 3-byte characters fit with the terminator
  EXPECT_STREQ(buffer, "あい");
  EXPECT_EQ(bar.GetWindowText(buffer, sizeof buffer), 9);
  EXPECT_STREQ(buffer, "あいう");
  bar.SetWindowText(QString());
  EXPECT_EQ(bar.GetWindowText(buffer, sizeof buffer), 0);
}

// At 50 % the text's left half is drawn in the background's colour over the bar, the right
// half in the bar's colour over the background.
TEST_F(CustomControlsTest, ProgressBarTextTakesTheOtherColour) {
  CTextProgressCtrl bar;
  bar.BarColour = QColor(0, 0, 200);
  bar.BackgroundColour = QColor(255, 255, 255);
  bar.TextOverBar = bar.BackgroundColour;
  bar.TextOverBackground = bar.BarColour;
  QFont big = bar.font();
  big.setPixelSize(30);
  bar.setFont(big);
  bar.resize(300, 40);
  bar.SetPos(50);
  const QImage image = bar.grab().toImage();
  int whiteOnLeft = 0, blueOnRight = 0;
  for (int y = 2; y < 38; ++y)
    for (int x = 2; x < 298; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (x < 150 && c.blue() > 180 && c.red() > 180)
        ++whiteOnLeft;
      if (x >= 150 && c.blue() > 150 && c.red() < 80)
        ++blueOnRight;
    }
  EXPECT_GT(whiteOnLeft, 20);
  EXPECT_GT(blueOnRight, 20);
}

TEST_F(CustomControlsTest, SortComparisons) {
  struct Case {
    QStringList a, b;
    int sortColumn, keyColumn;
    bool ascending;
    int expected;
  };
  const Case cases[] = {
      // Sizes with units compare in KiB: 900 KB < 1 MB < 2 GB.
      {{"a", "900 KB"}, {"b", "1 MB"}, 1, -1, true, -1},
      {{"a", "2 GB"}, {"b", "1 MB"}, 1, -1, true, 1},
      {{"a", "1,024 K"}, {"b", "1 M"}, 1, -1, true, 0},
      {{"a", "5.00 MB/分"}, {"b", "6 M"}, 1, -1, false, 1},
      // Numbers with commas compare as integers, the empty text as -1.
      {{"a", "1,000"}, {"b", "999"}, 1, -1, true, 1},
      {{"a", "-5"}, {"b", ""}, 1, -1, true, -1},
      // Texts in the locale's order; descending reverses.
      {{"alpha"}, {"beta"}, 0, -1, true, -1},
      {{"alpha"}, {"beta"}, 0, -1, false, 1},
      // In the name column, rows without a key come first ascending, last descending.
      {{"zeta", ""}, {"alpha", "2024/01/01"}, 0, 1, true, -1},
      {{"zeta", ""}, {"alpha", "2024/01/01"}, 0, 1, false, 1},
      // The key column itself sorts as text, not as a number.
      {{"x", "10"}, {"y", "9"}, 1, 1, true, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(CUISortListCtrl::CompareRows(c.a, c.b, c.sortColumn, c.keyColumn, c.ascending),
              c.expected)
        << c.a.join('|').toStdString() << " vs " << c.b.join('|').toStdString();
  EXPECT_EQ(CUISortListCtrl::SizeInKiB(QStringLiteral("3 TB")), 3LL * 1073741824);
  EXPECT_FALSE(CUISortListCtrl::IsNumberText(QString()));
  EXPECT_FALSE(CUISortListCtrl::IsNumberText(QStringLiteral("-1,0")));
  EXPECT_FALSE(CUISortListCtrl::IsSizeText(QStringLiteral("12 kB")));
}

// The first click sorts descending, the next ascending.
TEST_F(CustomControlsTest, HeaderClicksAlternateTheOrder) {
  CUISortListCtrl list;
  list.setColumnCount(2);
  for (const char *size : {"1 MB", "900 KB", "2 GB"})
    list.addTopLevelItem(new QTreeWidgetItem(QStringList{"f", QString::fromUtf8(size)}));
  auto order = [&] {
    QStringList texts;
    for (int i = 0; i < list.topLevelItemCount(); ++i)
      texts << list.topLevelItem(i)->text(1);
    return texts.join(',');
  };
  list.OnColumnClick(1);
  EXPECT_EQ(order(), QStringLiteral("2 GB,1 MB,900 KB"));
  list.OnColumnClick(1);
  EXPECT_EQ(order(), QStringLiteral("900 KB,1 MB,2 GB"));
}

// A splitter with distances 150 and 150 cannot enter the parent's outer 150 pixels.
TEST_F(CustomControlsTest, SplitterKeepsItsDistances) {
  struct Case {
    int near, delta;
    std::optional<int> expected;
  };
  const Case cases[] = {{300, 10, 310},
                        {300, -150, 150},
                        {300, -151, std::nullopt},
                        {300, 146, 446},
                        {300, 147, std::nullopt}};
  for (const Case &c : cases)
    EXPECT_EQ(CUISplitterCtrl::MovedEdge(c.near, 4, c.delta, 600, 150, 150), c.expected)
        << c.near << " + " << c.delta;
}

// Scale 1 gives the bitmap's own size at the parent's corner; 1.5 grows it; nothing loaded
// gives the empty rectangle.
TEST_F(CustomControlsTest, PictureControlScales) {
  QWidget parent;
  CBitmapStatic picture(&parent);
  picture.move(40, 30);
  QRect rect(1, 2, 3, 4);
  picture.GetScaledRect(&rect);
  EXPECT_EQ(rect, QRect(0, 0, 0, 0));
  picture.LoadAndScale(296, 1.0);
  EXPECT_EQ(picture.geometry(), QRect(0, 0, 800, 110));
  EXPECT_EQ(picture.m_BitmapInfo.width, 800);
  EXPECT_EQ(picture.m_BitmapInfo.height, 110);
  picture.LoadAndScale(296, 1.5);
  picture.GetScaledRect(&rect);
  EXPECT_EQ(rect, QRect(0, 0, 1200, 165));
  EXPECT_EQ(picture.geometry(), rect);
  EXPECT_TRUE(LoadBitmapResource(12345).isNull());
}

// A banner in its page's corner.
TEST_F(CustomControlsTest, PictureControlScreenshot) {
  QWidget page;
  page.setWindowTitle(QStringLiteral("page"));
  page.resize(800, 200);
  CBitmapStatic banner(&page);
  banner.setObjectName(QStringLiteral("1019"));
  banner.LoadAndScale(294, 1.0);
  auto shot = fixture::grab_window(page, "bitmap_static", {"1019"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
  EXPECT_EQ(banner.geometry(), QRect(0, 0, 800, 110));
}

// All controls together, as a person would see them.
TEST_F(CustomControlsTest, Screenshot) {
  QWidget window;
  window.setWindowTitle(QStringLiteral("controls"));
  auto *layout = new QVBoxLayout(&window);
  auto *edit = new CMyEdit;
  edit->setObjectName(QStringLiteral("1001"));
  edit->SetTextAndScrollToEnd(
      QStringLiteral("パーティション 1 をコピーしています...\r\n完了しました。\r\n"));
  auto *half = new CTextProgressCtrl;
  half->setObjectName(QStringLiteral("1004"));
  half->SetPos(50);
  auto *labelled = new CTextProgressCtrl;
  labelled->setObjectName(QStringLiteral("1020"));
  labelled->SetPos(80);
  labelled->SetWindowText(QStringLiteral("暗号化しています"));
  auto *list = new CUISortListCtrl;
  list->setObjectName(QStringLiteral("1164"));
  list->setHeaderLabels({QStringLiteral("名前"), QStringLiteral("サイズ")});
  for (auto [name, size] : {std::pair{"pagefile.sys", "2 GB"}, std::pair{"hiberfil.sys", "900 KB"},
                            std::pair{"swapfile.sys", "1 MB"}})
    list->addTopLevelItem(
        new QTreeWidgetItem(QStringList{QString::fromUtf8(name), QString::fromUtf8(size)}));
  auto *splitter = new CUISplitterCtrl;
  splitter->setObjectName(QStringLiteral("1165"));
  splitter->setFixedHeight(6);
  layout->addWidget(edit);
  layout->addWidget(half);
  layout->addWidget(labelled);
  layout->addWidget(splitter);
  layout->addWidget(list);
  window.resize(420, 380);
  auto shot =
      fixture::grab_window(window, "custom_controls", {"1001", "1004", "1020", "1164", "1165"},
                           {"完了しました。", "pagefile.sys"});
  EXPECT_TRUE(shot.ok()) << shot.describe();
}

} // namespace
