// The viewer's notification-area icon: its tip, its two-item menu (show the window, end the
// program) and the double click that shows the window. Where the desktop offers no
// notification area the icon is never added and the window says so.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <string>

class QMenu;
class QWidget;

inline constexpr unsigned kTrayIconId = 132;

class CTrayIcon : public QObject {
  Q_OBJECT
public:
  explicit CTrayIcon(QWidget *owner);
  ~CTrayIcon() override; // removes the icon when it was added

  // Adds the icon with the tip "HealthView" when a notification area is there: the "added" flag.
  bool Add(bool area_available, const QIcon &icon);
  // The tip (at most 127 characters), set only while the icon is added.
  void SetTip(const std::string &text);
  void Remove();
  bool Added() const { return m_Added; }
  std::string Tip() const;
  // The icon the notification area shows; null while the icon is not added.
  QIcon Icon() const;

  // 1 when handled, 0 for another icon id. A context click shows menu 132 at the cursor; a
  // double click brings the owner back.
  int OnTrayNotification(unsigned id, QSystemTrayIcon::ActivationReason reason);
  QMenu *Menu() const { return m_Menu; }

  std::function<void()> onShowWindow; // "メイン画面を表示(&P)" and the double click
  std::function<void()> onExit;       // "アプリケーションの終了(&X)"

private:
  QWidget *m_Owner;
  QSystemTrayIcon *m_Icon = nullptr;
  QMenu *m_Menu = nullptr;
  bool m_Added = false;
};
