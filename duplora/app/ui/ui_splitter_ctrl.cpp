// The grey bar between two panes, dragged within its distances from the parent's edges.
#include "duplora/app/ui/ui_splitter_ctrl.h"

#include <QMouseEvent>
#include <QPainter>

// Goes through SetVertical so that the cursor matches the orientation from the start.
CUISplitterCtrl::CUISplitterCtrl(QWidget *parent) : QWidget(parent) { SetVertical(0); }

void CUISplitterCtrl::SetVertical(int vertical) {
  m_Vertical = vertical;
  setCursor(vertical ? Qt::SplitHCursor : Qt::SplitVCursor);
}

void CUISplitterCtrl::SetMinDistances(int before, int after) {
  m_MinBefore = before;
  m_MinAfter = after;
}

// A move past a limit is refused whole, not shortened to the limit. With an extent of 800,
// distances of 150 and a 6 thick bar at 300, a delta of 344 gives 644 and is allowed (650 is the
// far limit); 345 gives nullopt.
std::optional<int> CUISplitterCtrl::MovedEdge(int nearEdge, int thickness, int delta,
                                              int parentExtent, int before, int after) {
  const int moved = nearEdge + delta;
  if (moved < before || moved + thickness > parentExtent - after)
    return std::nullopt;
  return moved;
}

void CUISplitterCtrl::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(180, 180, 180));
}

void CUISplitterCtrl::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    m_Dragging = 1;
  event->accept();
}

void CUISplitterCtrl::mouseMoveEvent(QMouseEvent *event) {
  // Left must be the only button held; with a second one down the bar rests, but the drag is not
  // ended.
  if (!m_Dragging || event->buttons() != Qt::LeftButton || parentWidget() == nullptr)
    return;
  const QRect parentRect = parentWidget()->rect();
  const QRect bar = geometry();
  // The position is relative to the bar and so serves directly as the delta: a bar at 300 with the
  // pointer at 12 goes to 312, its near edge under the pointer.
  const QPoint at = event->position().toPoint();
  if (m_Vertical) {
    if (auto x =
            MovedEdge(bar.left(), bar.width(), at.x(), parentRect.width(), m_MinBefore, m_MinAfter))
      move(*x, bar.top());
  } else {
    if (auto y = MovedEdge(bar.top(), bar.height(), at.y(), parentRect.height(), m_MinBefore,
                           m_MinAfter))
      move(bar.left(), *y);
  }
  update();
}

void CUISplitterCtrl::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton)
    return;
  // Cleared before the signal, so a slot already sees the drag as over.
  m_Dragging = 0;
  emit dragFinished();
}
