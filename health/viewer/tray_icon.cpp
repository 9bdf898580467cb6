// The viewer's notification-area icon over QSystemTrayIcon.
#include "health/viewer/tray_icon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QWidget>

// Puts an icon in the notification area and turns clicks and menu choices into the two callbacks
// its owner sets. The menu exists from construction on, while the icon exists between a successful
// Add and Remove. The callbacks are looked up at the moment of the click, so they may be set after
// construction or left empty.
CTrayIcon::CTrayIcon(QWidget *owner) : QObject(owner), m_Owner(owner) {
  m_Menu = new QMenu(owner);
  m_Menu->setObjectName("132");
  QAction *show = m_Menu->addAction(QString::fromUtf8("メイン画面を表示(&P)"));
  show->setObjectName("32780");
  QAction *exit = m_Menu->addAction(QString::fromUtf8("アプリケーションの終了(&X)"));
  exit->setObjectName("32778");
  m_Menu->setDefaultAction(show);
  connect(show, &QAction::triggered, this, [this] {
    if (onShowWindow)
      onShowWindow();
  });
  connect(exit, &QAction::triggered, this, [this] {
    if (onExit)
      onExit();
  });
}

CTrayIcon::~CTrayIcon() { Remove(); }

bool CTrayIcon::Add(bool area_available, const QIcon &icon) {
  if (!area_available)
    return m_Added = false;
  m_Icon = new QSystemTrayIcon(icon, this);
  m_Icon->setToolTip(QStringLiteral("HealthView"));
  connect(m_Icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            OnTrayNotification(kTrayIconId, reason);
          });
  m_Icon->show();
  return m_Added = true;
}

void CTrayIcon::SetTip(const std::string &text) {
  // The cut counts UTF-16 units, as QString does, not bytes of the UTF-8 input.
  if (m_Added && m_Icon)
    m_Icon->setToolTip(QString::fromStdString(text).left(127));
}

std::string CTrayIcon::Tip() const {
  return m_Icon ? m_Icon->toolTip().toStdString() : std::string();
}

QIcon CTrayIcon::Icon() const { return m_Icon ? m_Icon->icon() : QIcon(); }

void CTrayIcon::Remove() {
  // The flag makes a second call harmless, which matters because the destructor calls this too.
  if (!m_Added)
    return;
  if (m_Icon) {
    m_Icon->hide();
    delete m_Icon;
    m_Icon = nullptr;
  }
  m_Added = false;
}

int CTrayIcon::OnTrayNotification(unsigned id, QSystemTrayIcon::ActivationReason reason) {
  if (id != kTrayIconId)
    return 0;
  // This code does not attach the menu to the icon, so the popup here is what opens it. Other
  // reasons, such as a single click, do nothing but still count as handled.
  if (reason == QSystemTrayIcon::Context) {
    m_Owner->activateWindow();
    m_Menu->popup(QCursor::pos());
  } else if (reason == QSystemTrayIcon::DoubleClick) {
    if (onShowWindow)
      onShowWindow();
  }
  return 1;
}
