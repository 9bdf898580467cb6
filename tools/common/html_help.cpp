// The tools' help window over a help document of HTML topics.
#include "tools/common/html_help.h"

#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <system_error>

namespace fs = std::filesystem;

// Only the last extension counts, and its letters A to Z are folded by hand: "Tool.CHM" becomes
// "Tool.html", while "Tool.chm.txt" and an empty path come back unchanged.
fs::path HelpDocumentFor(const fs::path &helpFile) {
  fs::path document = helpFile;
  std::string extension = document.extension().string();
  for (char &c : extension)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == ".chm")
    document.replace_extension(".html");
  return document;
}

QTextBrowser *OpenHtmlHelp(const fs::path &helpFile, unsigned contextId, QWidget *owner) {
  const fs::path document = HelpDocumentFor(helpFile);
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing, so an unreadable
  // path also ends in null.
  if (document.empty() || !fs::is_regular_file(document, ec))
    return nullptr;
  auto *window = new QWidget(owner, Qt::Window);
  window->setObjectName("html_help");
  // Closing the window deletes the browser with it, so a caller must not keep the returned pointer
  // past that.
  window->setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto *browser = new QTextBrowser(window);
  browser->setObjectName("html_help_text");
  browser->setOpenExternalLinks(false);
  layout->addWidget(browser);
  QUrl url = QUrl::fromLocalFile(QString::fromStdString(document.string()));
  // The fragment names the topic's anchor: context 200 asks for the anchor "200".
  url.setFragment(QString::number(contextId));
  browser->setSource(url);
  // A topic below the first screen is only in view once the window has its size.
  window->resize(720, 560);
  window->show();
  browser->scrollToAnchor(QString::number(contextId));
  const QString title = browser->documentTitle();
  // A document without a title lends its file name, without the extension.
  window->setWindowTitle(title.isEmpty() ? QString::fromStdString(document.stem().string())
                                         : title);
  return browser;
}
