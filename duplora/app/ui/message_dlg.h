// CMessageDlg: the main program's small message window (template 158). Modeless, it is a
// waiting note without buttons that its caller shows, fills and destroys; modal with a
// countdown, it is the shutdown countdown after a finished copy and ends itself with OK when
// the count reaches zero.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QTimer;

class CMessageDlg : public QDialog {
  Q_OBJECT
public:
  explicit CMessageDlg(QWidget *parent = nullptr);

  // Seconds of the countdown; 0 or less: no countdown (a note without buttons).
  void SetCountdown(int seconds);
  int GetCountdown() const { return m_Countdown; }
  // The text of control 1040.
  void SetMessageText(const QString &text);
  QString GetMessageText() const;

  // Modeless use: initialises, shows the note and lets it paint. Destroy it by deleting it.
  void ShowModeless();
  // Modal use: initialises and runs the dialog; kIdOk when the count ran out or OK was
  // pressed, kIdCancel for "ｷｬﾝｾﾙ".
  int DoModal();

  // Dialog initialisation: with a countdown, starts timer 0 (one second, the machine's time
  // scale applied), shows the buttons and the countdown text; without one the buttons are out
  // of view and the window is 16 pixels shorter.
  void OnInitDialog();
  // Timer 0: one second less, the text anew; at less than 1 the dialog ends with OK. Answers
  // true when this tick ended the dialog.
  bool OnTimer(int id);

  // String 220 with the seconds left.
  static QString CountdownText(int seconds);

protected:
  // Esc and the close box: as "ｷｬﾝｾﾙ".
  void reject() override;

private:
  void finishWith(int result);

  int m_Countdown = 0;
  QLabel *m_Text = nullptr;              // 1040
  QPushButton *m_OkButton = nullptr;     // IDOK
  QPushButton *m_CancelButton = nullptr; // IDCANCEL
  QTimer *m_Timer = nullptr;
  bool m_Initialised = false;
};
