// The Qt application object and the user interface's set-up.
#include "duplora/app/ui/ui_app.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QMetaObject>
#include <QSize>
#include <cmath>
#include <cstdlib>

#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/app/ui/window_pictures.h"
#include "duplora/base/option_settings.h"
#include "platform/clock.h"
#include "platform/stop_signals.h"

// Under LeakSanitizer: fontconfig keeps its parsed configuration until the process ends, which
// the sanitizer would report at the exit of every program with windows.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_options() {
  return "print_suppressions=0";
}

namespace {

// Qt scales every window by the screen's device pixel ratio itself; sizes given for 96 dots
// per inch are logical pixels, so the options see a 96-dot screen.
uint32_t LogicalScreenDpi() { return 96; }

} // namespace

bool EnsureUiApplication(int argc, char **argv) {
  if (QApplication::instance() != nullptr)
    return true;
  // The application keeps references to argc and argv for its life.
  static int s_argc = 0;
  static char *s_noArgs[] = {nullptr};
  // Without a display (a text console, a remote shell) the windows are drawn offscreen, so a
  // command-line copy still runs and tells what its windows show on stderr.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  s_argc = argc > 0 && argv != nullptr ? argc : 0;
  char **args = s_argc > 0 ? argv : s_noArgs;
  static QApplication *app = new QApplication(s_argc, args);
  static plat::stop_signals::StopScope *ending =
      new plat::stop_signals::StopScope(EndUserInterface);
  (void)ending;
  // A signal that came while the application was being made found nothing to end.
  if (const int signal = plat::stop_signals::stop_signal(); signal != 0)
    EndUserInterface(signal);
  return app != nullptr;
}

void EndUserInterface(int signal) {
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr)
    return;
  QMetaObject::invokeMethod(
      app, [signal] { QCoreApplication::exit(128 + signal); }, Qt::QueuedConnection);
}

void InitUserInterface(int argc, char **argv) {
  static bool done = false;
  if (!EnsureUiApplication(argc, argv) || done)
    return;
  done = true;
  InstallFontSubstitutions();
  SetScreenDpiQuery(&LogicalScreenDpi);
  // The dialogs' own font: "ＭＳ Ｐゴシック" 9 points.
  QFont dialogFont(QStringLiteral("ＭＳ Ｐゴシック"));
  dialogFont.setPointSize(9);
  QApplication::setFont(dialogFont);
  InstallPromptBridge();
  if (const char *dir = std::getenv("DUPLORA_SCREENSHOT_DIR"); dir != nullptr && *dir != 0)
    KeepWindowPictures(dir);
}

int ScaledTimerInterval(int ms) {
  const double scaled = plat::time_scale() * ms;
  if (!(scaled > 0))
    return 0;
  return scaled > 1e9 ? 1000000000 : static_cast<int>(std::lround(scaled));
}

QSize DialogUnitsToPixels(const QFont &font, int x, int y) {
  const QFontMetrics metrics(font);
  // Windows' base unit: the average width of the Latin letters.
  const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const double averageWidth = metrics.horizontalAdvance(letters) / 52.0;
  return QSize(static_cast<int>(x * averageWidth / 4 + 0.5),
               static_cast<int>(y * metrics.height() / 8.0 + 0.5));
}
