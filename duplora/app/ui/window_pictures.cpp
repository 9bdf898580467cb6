// Pictures of a program's windows as they open and close.
#include "duplora/app/ui/window_pictures.h"

#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

class WindowPictures : public QObject {
public:
  explicit WindowPictures(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
  }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    auto *window = qobject_cast<QWidget *>(watched);
    if (window == nullptr || !window->isWindow() || !Pictured(*window))
      return false;
    if (event->type() == QEvent::Show) {
      // The class is known now; a window that is being destroyed when it hides is only a
      // QWidget by then.
      QString name = QString::fromLatin1(window->metaObject()->className());
      if (!window->objectName().isEmpty())
        name += QStringLiteral("-") + window->objectName();
      names_[window] = name;
      // A moment later, so a note whose text is set right after it is shown has it.
      QPointer<QWidget> shown(window);
      QTimer::singleShot(50, this, [this, shown] {
        if (shown && shown->isVisible())
          save(shown, "open");
      });
    } else if (event->type() == QEvent::Hide && names_.contains(window)) {
      save(window, "close");
      names_.remove(window);
    }
    return false;
  }

private:
  static bool Pictured(const QWidget &window) {
    switch (window.windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
      return true;
    default:
      return false; // menus, pop-ups, tool tips, splash screens
    }
  }
  void save(QWidget *window, const char *when) {
    const QString name = names_.value(window, QString::fromLatin1("window"));
    const std::filesystem::path file = dir_ / (name.toStdString() + "-" + when + ".png");
    window->grab().save(QString::fromStdString(file.string()));
  }
  std::filesystem::path dir_;
  QHash<QObject *, QString> names_;
};

std::filesystem::path &PicturesDir() {
  static std::filesystem::path dir;
  return dir;
}

} // namespace

void KeepWindowPictures(const std::filesystem::path &dir) {
  if (QCoreApplication::instance() == nullptr)
    return;
  qApp->installEventFilter(new WindowPictures(dir));
  PicturesDir() = dir;
}

std::filesystem::path WindowPicturesDir() { return PicturesDir(); }
