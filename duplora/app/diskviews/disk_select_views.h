// The two disk lists of the first page: CSourceView lists every usable disk (no removable
// media), CTargetView the same disks without the chosen source. A click on a card chooses that
// disk and the view reports it (diskChosen); the page keeps the chosen numbers. Both scroll by
// whole cards, show a hand cursor over cards and a tooltip that says what to pick.
//
// The lists hold the disk model's CLogicDiskInfo objects without owning them: after the disk
// model is rebuilt the page refreshes both lists (RefreshDiskList) before anything is drawn.
#pragma once

#include <vector>

#include "duplora/app/diskviews/disk_list_model.h"
#include "duplora/app/diskviews/disk_view.h"

class CLogicDiskInfo;

// The tooltips.
inline constexpr const char *kPickSourceTip = "コピー元ディスクを選択してください。"; // 123
inline constexpr const char *kPickTargetTip = "コピー先ディスクを選択してください。"; // 124
inline constexpr const char *kPickSourceFirstTip =
    "左側のリストからコピー元ディスクを\r\n選択してください。"; // 125

// What the two lists share: the disks, the rows, the scroll bar, the cursor and the clicks.
class CDiskListView : public CDiskView {
  Q_OBJECT
public:
  explicit CDiskListView(QWidget *parent = nullptr);

  const CDiskListModel &Rows() const { return m_Rows; }
  const std::vector<CLogicDiskInfo *> &Disks() const { return m_Disks; }
  // The disk number of a row; -1 outside the list.
  int DiskOfRow(int row) const;
  // The tooltip shown now (the text as the program has it).
  const char *ToolTipText() const { return m_Tip; }

  // Input as the window system gives it, for the view's events and for tests: a left click at
  // viewport y, a wheel turn, a scroll bar code.
  void OnLButtonDown(int y);
  void OnMouseWheel(int delta);
  void OnVScroll(int code, int thumb);
  // Whether the cursor is a hand at viewport y; false also while the list takes no input.
  bool IsHandCursorAt(int y) const;

signals:
  // The user (or SelectSystemDisk) chose the disk of this number.
  void diskChosen(int disk);

protected:
  // Whether the list takes clicks (the target list only once a source is chosen).
  virtual bool IsActive() const { return true; }
  void OnDraw(QPainter &dc) override;
  void SetTip(const char *text);
  // The first visible card moved: the scroll bar follows and the view is drawn again.
  void TopRowChanged();
  // Scroll bar shown (with its range) when the list holds more than `limit` disks.
  void SetScrollBar(int disks, int limit);

  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

  CDiskListModel m_Rows;
  std::vector<CLogicDiskInfo *> m_Disks;
  int m_LastMouseY = -1;
  const char *m_Tip = "";
};

class CSourceView : public CDiskListView {
  Q_OBJECT
public:
  explicit CSourceView(QWidget *parent = nullptr);

  // Fills the list again from the disk model; first visible card and selection stay. 1.
  int RefreshDiskList();
  // Selects the first disk that holds the running Windows, scrolls it into view and reports
  // it as a click would; nothing when no listed disk holds it.
  void SelectSystemDisk();
};

class CTargetView : public CDiskListView {
  Q_OBJECT
public:
  explicit CTargetView(QWidget *parent = nullptr);

  // Fills the list again without the disk `disk` and remembers where that disk stood; back
  // to the first card, no selection, and the tooltip asks for the target. When no listed disk
  // has that number the list keeps every disk.
  void SetSourceDisk(int disk);
  // Fills the list again and takes out the card at the remembered place again; first visible
  // card and selection stay.
  void RefreshDiskList();
  // Where the source disk stood in the full list; -1 until a source is chosen.
  int SourceRow() const { return m_SourceRow; }

protected:
  bool IsActive() const override;

private:
  int m_SourceRow = -1;
};
