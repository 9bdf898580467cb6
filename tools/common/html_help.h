// The help window the tools open for a help topic: a program's help document (HTML; where the
// program names a compiled ".chm" help file, the document of the same name ending ".html" beside
// it) shown in a window of its own at the topic of a help context number.
#pragma once

#include <filesystem>

class QTextBrowser;
class QWidget;

// The document that stands for `helpFile`: the same path with ".chm" (any case) replaced by
// ".html"; any other name is kept as it is.
std::filesystem::path HelpDocumentFor(const std::filesystem::path &helpFile);

// Opens the help document of `helpFile` in a help window (object name "html_help", titled with
// the document's own title) scrolled to the topic whose anchor is named by `contextId` in
// decimal; a document without that anchor opens at its top. The window is owned by `owner`
// (or by nobody when null) and deletes itself when closed. Returns the window's browser, or null
// when the document does not exist, in which case nothing is shown.
QTextBrowser *OpenHtmlHelp(const std::filesystem::path &helpFile, unsigned contextId,
                           QWidget *owner);
