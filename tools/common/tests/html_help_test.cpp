// Tests of the tools' help window: which document stands for a help file, the topic it opens at
// and a missing document.
#include "tools/common/html_help.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "duplora/app/ui/window_shots.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;

namespace {

// The last two rows hold ".chm" where it is not the file's extension, inside the name and in a
// folder's name, and must come back unchanged.
TEST(HtmlHelp, DocumentOfAHelpFile) {
  struct Row {
    const char *file, *document;
  } rows[] = {
      {"/opt/tool/環境修復ツールのヘルプ.chm", "/opt/tool/環境修復ツールのヘルプ.html"},
      {"/opt/tool/Tool.CHM", "/opt/tool/Tool.html"},
      {"/opt/tool/Tool.html", "/opt/tool/Tool.html"},
      {"/opt/tool/Tool.chm.txt", "/opt/tool/Tool.chm.txt"},
      {"/opt/tool.chm/Tool", "/opt/tool.chm/Tool"},
  };
  for (const Row &row : rows)
    EXPECT_EQ(HelpDocumentFor(row.file), fs::path(row.document)) << row.file;
}

// Where the heading `text` begins in the browser's document, in pixels from its top.
int HeadingTop(QTextBrowser &browser, const char *text) {
  // Takes the first match in the text. The result is measured in the document's own layout, which
  // lets the tests compare it with the scroll bar's value.
  const QTextCursor found = browser.document()->find(QString::fromUtf8(text));
  return static_cast<int>(
      browser.document()->documentLayout()->blockBoundingRect(found.block()).top());
}

// Gives each test a help document with two topics, anchors "100" and "200", far enough apart that
// reaching the second takes scrolling. The windows a test opens are removed again after it.
class HtmlHelpWindow : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite, because widgets need a running application
  // object.
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
  void SetUp() override {
    // A folder of its own per test: the tests of this file may run side by side.
    dir_ = fixture::fresh_dir(std::string("html_help_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream out(dir_ / "ツールのヘルプ.html");
    out << "<html><head><title>ツールのヘルプ</title></head><body>"
           "<h1><a name=\"100\"></a>最初のトピック</h1>";
    // These paragraphs push the second topic well below the first screen.
    for (int i = 0; i < 120; ++i)
      out << "<p>行 " << i << "</p>";
    out << "<h1><a name=\"200\"></a>二番目のトピック</h1><p>本文</p>";
    // The text after the second topic gives it room to scroll to the window's top; without it the
    // scroll bar would reach its end too early.
    for (int i = 0; i < 120; ++i)
      out << "<p>行 " << i << "</p>";
    out << "</body></html>";
  }
  void TearDown() override {
    // The tests open their windows without an owner and do not close them. Only windows with the
    // help window's object name are deleted, and the loop runs over a returned list, so deleting
    // does not disturb it.
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->objectName() == "html_help")
        delete w;
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(HtmlHelpWindow, OpensTheDocumentOfTheCompiledNameAtItsTopic) {
  QTextBrowser *first = OpenHtmlHelp(dir_ / "ツールのヘルプ.chm", 100, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->window()->windowTitle(), QString::fromUtf8("ツールのヘルプ"));
  EXPECT_NEAR(first->verticalScrollBar()->value(), HeadingTop(*first, "最初のトピック"), 24);

  QTextBrowser *second = OpenHtmlHelp(dir_ / "ツールのヘルプ.chm", 200, nullptr);
  ASSERT_NE(second, nullptr);
  const int second_top = HeadingTop(*second, "二番目のトピック");
  // Makes sure the topic lies farther down than the window's height of 560, so the next check
  // cannot pass without scrolling.
  ASSERT_GT(second_top, 1000);
  EXPECT_NEAR(second->verticalScrollBar()->value(), second_top, 24)
      << "the second topic is at the window's top";
  auto shot = fixture::grab_window(*second->window(), "tools_html_help_topic", {"html_help_text"},
                                   {"ツールのヘルプ"});
  EXPECT_TRUE(shot.ok()) << shot.describe();

  // The ".html" name is given directly this time, and the document has no anchor "999".
  QTextBrowser *unknown = OpenHtmlHelp(dir_ / "ツールのヘルプ.html", 999, nullptr);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->verticalScrollBar()->value(), 0) << "an unknown topic opens at the top";
}

TEST_F(HtmlHelpWindow, AMissingDocumentShowsNothing) {
  // Comparing the count of top-level widgets before and after shows that no window was left behind
  // by either call.
  const auto before = QApplication::topLevelWidgets().size();
  EXPECT_EQ(OpenHtmlHelp(dir_ / "ない.chm", 100, nullptr), nullptr);
  // An empty path has no extension to replace and is turned down before the file check.
  EXPECT_EQ(OpenHtmlHelp(fs::path(), 100, nullptr), nullptr);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

} // namespace
