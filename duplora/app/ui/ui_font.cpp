// The user-interface font, the font-name mapping and the dialogs' font helpers.
#include "duplora/app/ui/ui_font.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include "duplora/diskmodel/system_helpers.h"

QFont *g_UiFont = nullptr;

namespace {

// The first installed family of the candidates; empty when none is installed.
QString FirstInstalled(const QStringList &candidates) {
  const QStringList families = QFontDatabase::families();
  for (const QString &candidate : candidates)
    if (families.contains(candidate, Qt::CaseInsensitive))
      return candidate;
  return {};
}

} // namespace

void CreateUiFont() {
  delete g_UiFont;
  g_UiFont = new QFont(QStringLiteral("MS UI Gothic"));
  g_UiFont->setPixelSize(ScaleByDpi(16));
  g_UiFont->setWeight(QFont::Normal);
}

void DeleteUiFont() {
  delete g_UiFont;
  g_UiFont = nullptr;
}

void InstallFontSubstitutions() {
  // Proportional names go to a proportional Japanese face, fixed-pitch names to a fixed one.
  const QString proportional = FirstInstalled(
      {"IPAPGothic", "IPA Pゴシック", "Noto Sans CJK JP", "Noto Sans JP", "IPAGothic"});
  const QString fixed =
      FirstInstalled({"IPAGothic", "IPAゴシック", "Noto Sans Mono CJK JP", "Noto Sans CJK JP"});
  const QStringList proportionalNames = {"MS UI Gothic", "ＭＳ Ｐゴシック", "MS PGothic",
                                         "Meiryo",       "Meiryo UI",       "メイリオ"};
  const QStringList fixedNames = {"ＭＳ ゴシック", "MS Gothic"};
  if (!proportional.isEmpty())
    for (const QString &name : proportionalNames)
      QFont::insertSubstitution(name, proportional);
  if (!fixed.isEmpty())
    for (const QString &name : fixedNames)
      QFont::insertSubstitution(name, fixed);
}

int SetChildFontProc(QWidget *child, QWidget *parent) {
  (void)parent;
  if (child == nullptr || g_UiFont == nullptr)
    return 1;
  // Picture controls keep their own font: they show no text.
  if (auto *label = qobject_cast<QLabel *>(child); label != nullptr && !label->pixmap().isNull())
    return 1;
  child->setFont(*g_UiFont);
  child->update();
  return 1;
}

void ApplyUiFontToChildren(QWidget *parent) {
  if (parent == nullptr)
    return;
  for (QWidget *child : parent->findChildren<QWidget *>())
    SetChildFontProc(child, parent);
}

int WizardPropSheetCallback(QWidget *sheet, unsigned message) {
  if (message == kSheetPreCreate && sheet != nullptr) {
    QFont font(QStringLiteral("MS UI Gothic"));
    font.setPointSize(12);
    sheet->setFont(font);
  }
  return 0;
}
