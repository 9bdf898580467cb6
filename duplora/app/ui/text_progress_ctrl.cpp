// A progress bar that paints its own text in two colours.
#include "duplora/app/ui/text_progress_ctrl.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

// Draws a progress bar whose text changes colour where the bar's end crosses it. SetPos,
// SetShowText and SetWindowText store state and ask for painting when it changed; paintEvent draws
// from that state and gets the bar's end from BarWidthFor, as SetPos does. The text colours are
// the bar and background colours swapped. The widget tells Qt it is opaque, so nothing erases it
// first and paintEvent must cover every pixel.
CTextProgressCtrl::CTextProgressCtrl(QWidget *parent) : QWidget(parent) {
  const QPalette &p = palette();
  BarColour = p.color(QPalette::Highlight);
  BackgroundColour = p.color(QPalette::Base);
  TextOverBackground = p.color(QPalette::Highlight);
  TextOverBar = p.color(QPalette::Base);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int CTextProgressCtrl::SetPos(int position) {
  const int previous = m_Position;
  m_Position = position;
  const int barWidth = BarWidthFor(width());
  // Only a change in whole pixels leads to painting: at width 200 and range 0 to 1000, positions
  // 500 and 504 both give 100, so the second call paints nothing.
  if (barWidth != m_LastBarWidth) {
    m_LastBarWidth = barWidth;
    ++m_RepaintRequests;
    // repaint() draws before it returns, so a visible bar moves even while the caller keeps the
    // event loop waiting.
    if (isVisible())
      repaint();
    else
      update();
  }
  return previous;
}

void CTextProgressCtrl::SetRange(int minimum, int maximum) {
  m_Minimum = minimum;
  m_Maximum = maximum;
}

void CTextProgressCtrl::SetShowText(int show) {
  if (show != m_ShowText) {
    m_ShowText = show;
    update();
  }
}

void CTextProgressCtrl::SetWindowText(const QString &text) {
  if (text != m_Text) {
    m_Text = text;
    update();
  }
}

int CTextProgressCtrl::GetWindowText(char *buffer, int size) const {
  if (buffer == nullptr || size <= 0)
    return 0;
  const QByteArray utf8 = m_Text.toUtf8();
  // With size 3 and the three-byte character あ, n starts at 2, backs up over both continuation
  // bytes to 0, and the buffer gets an empty string.
  int n = std::min<int>(static_cast<int>(utf8.size()), size - 1);
  // Never cut a character: back up over continuation bytes.
  while (n > 0 && n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80)
    --n;
  std::memcpy(buffer, utf8.constData(), static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

int CTextProgressCtrl::BarWidthFor(int clientWidth) const {
  if (m_Minimum >= m_Maximum || clientWidth <= 0)
    return 0;
  // Converting to double before subtracting avoids int overflow when the range is wider than an
  // int holds.
  const double fraction =
      (static_cast<double>(m_Position) - m_Minimum) / (static_cast<double>(m_Maximum) - m_Minimum);
  const double width = fraction * clientWidth;
  if (!(width > 0))
    return 0;
  return width >= clientWidth ? clientWidth : static_cast<int>(width);
}

QString CTextProgressCtrl::DisplayText() const {
  if (!m_Text.isEmpty())
    return m_Text;
  int percent = 0;
  if (m_Minimum < m_Maximum)
    percent = static_cast<int>((static_cast<double>(m_Position) - m_Minimum) /
                               (static_cast<double>(m_Maximum) - m_Minimum) * 100);
  return QStringLiteral("%1%").arg(percent);
}

QSize CTextProgressCtrl::sizeHint() const { return {200, 20}; }

QSize CTextProgressCtrl::minimumSizeHint() const { return {40, 20}; }

void CTextProgressCtrl::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const QRect client = rect();
  painter.fillRect(client, BackgroundColour);
  if (m_Minimum < m_Maximum) {
    const int barEnd = client.left() + BarWidthFor(client.width());
    const QRect bar(client.left(), client.top(), barEnd - client.left(), client.height());
    // right() is the last pixel inside the rectangle, hence the + 1; bar and rest then meet
    // without a gap or an overlap.
    const QRect rest(barEnd, client.top(), client.right() + 1 - barEnd, client.height());
    painter.fillRect(bar, BarColour);
    if (m_ShowText) {
      // Both passes lay the text out in the same full rectangle, so the two clipped parts join
      // into whole glyphs.
      const QString text = DisplayText();
      const int flags = Qt::AlignCenter | Qt::TextSingleLine;
      painter.setFont(font());
      painter.save();
      painter.setClipRect(bar);
      painter.setPen(TextOverBar);
      painter.drawText(client, flags, text);
      painter.restore();
      painter.save();
      painter.setClipRect(rest);
      painter.setPen(TextOverBackground);
      painter.drawText(client, flags, text);
      painter.restore();
    }
  }
  // A thin frame so the empty bar shows on a light background.
  painter.setPen(palette().color(QPalette::Mid));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(client.adjusted(0, 0, -1, -1));
}

void CTextProgressCtrl::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  // BarWidthFor does not return a negative width, so the next SetPos repaints whatever its
  // position.
  m_LastBarWidth = -1;
}
