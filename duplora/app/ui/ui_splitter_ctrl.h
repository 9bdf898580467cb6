// CUISplitterCtrl: the grey bar between two panes that the user drags; it never comes closer
// than its two distances to the parent's edges, and tells the parent when the drag ends so
// the parent lays its panes out again.
#pragma once

#include <QWidget>
#include <optional>

class CUISplitterCtrl : public QWidget {
  Q_OBJECT
public:
  explicit CUISplitterCtrl(QWidget *parent = nullptr);

  // Nonzero: a vertical bar moved left and right; 0: a horizontal bar moved up and down.
  void SetVertical(int vertical);
  int IsVertical() const { return m_Vertical; }
  void SetMinDistances(int before, int after);

  // Where a bar whose near edge is at `nearEdge` (thickness `thickness`) in a parent of
  // `parentExtent` goes when moved by `delta`: the new near edge, or nullopt when the move
  // would bring the bar closer than `before` to the near edge or `after` to the far edge.
  static std::optional<int> MovedEdge(int nearEdge, int thickness, int delta, int parentExtent,
                                      int before, int after);

  int m_Vertical = 0;
  int m_Dragging = 0;
  int m_MinBefore = 150;
  int m_MinAfter = 150;

signals:
  // The drag ended: the parent lays its panes out around the bar.
  void dragFinished();

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
};
