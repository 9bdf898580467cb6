// CTextProgressCtrl: a progress bar that paints its own text (its window text, or the
// percentage "%d%%" when that is empty) in two colours: the part of the text over the bar in
// the background's colour, the rest in the bar's colour.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class CTextProgressCtrl : public QWidget {
  Q_OBJECT
public:
  explicit CTextProgressCtrl(QWidget *parent = nullptr);

  // Stores the position; answers the previous one. The bar width is worked out from the range
  // (nothing is drawn while minimum >= maximum) and the window is repainted only when that
  // width changed.
  int SetPos(int position);
  int GetPos() const { return m_Position; }
  // Stores the range; no repaint.
  void SetRange(int minimum, int maximum);
  int GetMinimum() const { return m_Minimum; }
  int GetMaximum() const { return m_Maximum; }
  // Shows the text (or the percentage) on the bar; repaints when the flag changed.
  void SetShowText(int show);
  int GetShowText() const { return m_ShowText; }
  // The bar's own text; repaints when it changed.
  void SetWindowText(const QString &text);
  QString GetWindowText() const { return m_Text; }
  // Copies the text into `buffer` of `size` bytes (UTF-8, cut at a character boundary so that
  // the text and its terminator fit). Answers the bytes copied, 0 for an empty text or a
  // buffer of no room (size <= 0 or null: nothing is written).
  int GetWindowText(char *buffer, int size) const;

  // The bar's width in pixels for a client width: (position - minimum) / (maximum - minimum)
  // x width, truncated and kept within 0..width; 0 while minimum >= maximum.
  int BarWidthFor(int clientWidth) const;
  // The text drawn: the window text, or "%d%%" of the fraction done when it is empty.
  QString DisplayText() const;
  // How many times the bar was repainted because its width changed (SetPos); for tests.
  int RepaintRequests() const { return m_RepaintRequests; }

  QColor BarColour, BackgroundColour, TextOverBackground, TextOverBar;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  int m_Position = 0;
  int m_Step = 1;
  int m_Maximum = 100;
  int m_Minimum = 0;
  QString m_Text;
  int m_ShowText = 1;
  int m_LastBarWidth = -1;
  int m_RepaintRequests = 0;
};
