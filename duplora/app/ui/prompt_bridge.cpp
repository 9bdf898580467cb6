// Message boxes and questions of the windows through plat::prompt, shown to a person as a
// QMessageBox (or a window's own dialog) on the user-interface thread.
#include "duplora/app/ui/prompt_bridge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/window_pictures.h"
#include "duplora/base/log.h"
#include "platform/machine.h"

namespace {

// The presenter AskWithDialog hands the handler for the question it asks on this thread.
thread_local const std::function<plat::Answer()> *t_Presenter = nullptr;

QMessageBox::Icon BoxIcon(plat::Icon icon) {
  switch (icon) {
  case plat::Icon::Info:
    return QMessageBox::Information;
  case plat::Icon::Warning:
    return QMessageBox::Warning;
  case plat::Icon::Error:
    return QMessageBox::Critical;
  case plat::Icon::Question:
    return QMessageBox::Question;
  case plat::Icon::None:
    break;
  }
  return QMessageBox::NoIcon;
}

// The button texts of a Japanese Windows.
QString ButtonText(plat::Answer answer) {
  switch (answer) {
  case plat::Answer::Ok:
    return QStringLiteral("OK");
  case plat::Answer::Cancel:
    return QStringLiteral("キャンセル");
  case plat::Answer::Abort:
    return QStringLiteral("中止(&A)");
  case plat::Answer::Retry:
    return QStringLiteral("再試行(&R)");
  case plat::Answer::Ignore:
    return QStringLiteral("無視(&I)");
  case plat::Answer::Yes:
    return QStringLiteral("はい(&Y)");
  case plat::Answer::No:
    return QStringLiteral("いいえ(&N)");
  }
  return {};
}

QMessageBox::ButtonRole RoleOf(plat::Answer answer) {
  switch (answer) {
  case plat::Answer::Ok:
  case plat::Answer::Yes:
    return QMessageBox::AcceptRole;
  case plat::Answer::Cancel:
  case plat::Answer::Abort:
    return QMessageBox::RejectRole;
  case plat::Answer::No:
    return QMessageBox::NoRole;
  default:
    return QMessageBox::ActionRole;
  }
}

// The text as the box shows it: a path may break after each of its separators, so a long path
// wraps inside the box instead of running past its edge (the recorded text stays as asked).
QString BreakablePaths(const QString &text) {
  QString shown;
  shown.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    shown += c;
    if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
      shown += QChar(0x200B); // zero-width space: a break opportunity that draws nothing
  }
  return shown;
}

} // namespace

std::unique_ptr<QMessageBox> BuildQuestionBox(const plat::Question &question,
                                              std::map<QAbstractButton *, plat::Answer> &answers) {
  auto box = std::make_unique<QMessageBox>(BoxIcon(question.icon),
                                           QString::fromStdString(question.caption),
                                           BreakablePaths(QString::fromStdString(question.text)),
                                           QMessageBox::NoButton, QApplication::activeWindow());
  // A line that fits two thirds of the screen stays one line, as a person reads it: the box
  // would otherwise wrap it at half the screen's width, even before a sentence's last syllable.
  if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString &line : label->text().split(QLatin1Char('\n')))
      widest = std::max(widest, metrics.horizontalAdvance(line) + 2);
    const QScreen *screen = box->screen();
    const int limit = screen != nullptr ? screen->availableGeometry().width() * 2 / 3 : 640;
    label->setMinimumWidth(std::min(widest, limit));
  }
  const auto buttons = plat::answers_of(question.buttons);
  const QStringList texts = QuestionButtonTexts(question);
  for (size_t i = 0; i < buttons.size(); ++i) {
    const plat::Answer answer = buttons[i];
    QPushButton *button = box->addButton(texts[qsizetype(i)], RoleOf(answer));
    answers[button] = answer;
    if (answer == question.default_answer)
      box->setDefaultButton(button);
    // Esc closes a box with Cancel, or with No where No is the way out.
    if (answer == plat::Answer::Cancel ||
        (answer == plat::Answer::No && question.buttons == plat::Buttons::YesNo))
      box->setEscapeButton(button);
  }
  return box;
}

namespace {

plat::Answer ShowBox(const plat::Question &question) {
  std::map<QAbstractButton *, plat::Answer> answers;
  const std::unique_ptr<QMessageBox> box = BuildQuestionBox(question, answers);
  box->exec();
  auto it = answers.find(box->clickedButton());
  return it != answers.end() ? it->second : question.default_answer;
}

// A box nobody is shown is still pictured when the program keeps pictures of its windows
// ("QMessageBox-box<n>-close.png", numbered in the order asked), so a run without a screen
// shows what a person would have read. Another thread's box is queued to the user-interface
// thread without waiting for it: the asking thread goes on with the scripted or default answer.
// The box is shown off the screen for a moment so it takes the size a shown box has; the
// pictures of the windows take it as it hides.
void PictureUnshownBox(const plat::Question &question) {
  QCoreApplication *app = QCoreApplication::instance();
  if (WindowPicturesDir().empty() || qobject_cast<QApplication *>(app) == nullptr)
    return;
  static std::atomic<int> count{0};
  const int number = ++count;
  auto picture = [question, number] {
    std::map<QAbstractButton *, plat::Answer> answers;
    const std::unique_ptr<QMessageBox> box = BuildQuestionBox(question, answers);
    char name[16];
    std::snprintf(name, sizeof name, "box%03d", number);
    box->setObjectName(QString::fromLatin1(name));
    box->setAttribute(Qt::WA_DontShowOnScreen);
    box->show();
    box->hide();
  };
  // On the user-interface thread at once: a refusal at start is often the program's last word.
  if (QThread::currentThread() == app->thread())
    picture();
  else
    QMetaObject::invokeMethod(app, picture, Qt::QueuedConnection);
}

// Runs `show` on the user-interface thread and waits for its answer.
plat::Answer OnUiThread(const std::function<plat::Answer()> &show) {
  QCoreApplication *app = QCoreApplication::instance();
  if (QThread::currentThread() == app->thread())
    return show();
  plat::Answer answer = plat::Answer::Ok;
  QMetaObject::invokeMethod(
      app, [&] { answer = show(); }, Qt::BlockingQueuedConnection);
  return answer;
}

std::optional<plat::Answer> Handler(const plat::Question &question) {
  if (!IsInteractiveUi()) {
    PictureUnshownBox(question);
    return std::nullopt;
  }
  if (const std::function<plat::Answer()> *presenter = t_Presenter; presenter != nullptr) {
    // A question the dialog itself asks is a plain box again.
    t_Presenter = nullptr;
    plat::Answer answer = OnUiThread(*presenter);
    t_Presenter = presenter;
    return answer;
  }
  return OnUiThread([&] { return ShowBox(question); });
}

} // namespace

QStringList QuestionButtonTexts(const plat::Question &question) {
  const auto buttons = plat::answers_of(question.buttons);
  // A question that names its buttons shows those texts, one for each button in order; a list
  // of another length is not the question's and the standard texts stand.
  const bool ownTexts = question.labels.size() == buttons.size();
  QStringList texts;
  for (size_t i = 0; i < buttons.size(); ++i)
    texts << (ownTexts ? QString::fromStdString(question.labels[i]) : ButtonText(buttons[i]));
  return texts;
}

void InstallPromptBridge() { plat::set_handler(&Handler); }

bool HasScreen() {
  if (QCoreApplication::instance() == nullptr ||
      qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr)
    return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool IsInteractiveUi() {
  if (!HasScreen())
    return false;
  // A sample machine with an answer script is driven by that script; without one a person
  // at the screen answers, as on a real computer.
  auto machine = plat::current_machine();
  if (!machine)
    return false;
  std::error_code ec;
  return (*machine)->is_host || !std::filesystem::exists((*machine)->answers_file(), ec);
}

plat::Answer AskWithDialog(const plat::Question &question,
                           const std::function<plat::Answer()> &presenter) {
  const std::function<plat::Answer()> *previous = t_Presenter;
  t_Presenter = &presenter;
  plat::Answer answer = plat::ask(question.text, question.caption, question.buttons, question.icon,
                                  question.default_answer);
  t_Presenter = previous;
  return answer;
}
