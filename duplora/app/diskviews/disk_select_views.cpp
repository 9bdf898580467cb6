// The source and target disk lists of the first page.
#include "duplora/app/diskviews/disk_select_views.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/system_helpers.h"

namespace {

// Passes mouse, wheel and scroll bar input to the row model m_Rows and turns its answers into
// scroll bar positions, repaints and the diskChosen signal. The source list fills its rows on
// construction; the target list loads its disks then but stays inactive until SetSourceDisk finds
// the source and stores its place in m_SourceRow. Rows are plain indexes into m_Disks, so code
// that refills that vector has to bring m_Rows.m_Count along.
QString TipText(const char *text) {
  // Tooltips break lines at "\n"; the program's texts break them with "\r\n".
  return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

} // namespace

// ---- Both lists ----------------------------------------------------------------------------

CDiskListView::CDiskListView(QWidget *parent) : CDiskView(parent) {
  // Without tracking Qt sends move events only while a button is held, and the hand cursor would
  // not follow the mouse.
  viewport()->setMouseTracking(true);
  QScrollBar *bar = verticalScrollBar();
  bar->setSingleStep(1);
  bar->setPageStep(1);
  // Every scroll bar action goes through the rows' rules; the bar then shows their result.
  connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar](int action) {
    // Stays -1 for an action without a matching code, which then skips OnVScroll.
    int code = -1;
    switch (action) {
    case QAbstractSlider::SliderSingleStepSub:
      code = kSbLineUp;
      break;
    case QAbstractSlider::SliderSingleStepAdd:
      code = kSbLineDown;
      break;
    case QAbstractSlider::SliderPageStepSub:
      code = kSbPageUp;
      break;
    case QAbstractSlider::SliderPageStepAdd:
      code = kSbPageDown;
      break;
    case QAbstractSlider::SliderMove:
      code = kSbThumbTrack;
      break;
    case QAbstractSlider::SliderToMinimum:
      code = kSbTop;
      break;
    case QAbstractSlider::SliderToMaximum:
      code = kSbBottom;
      break;
    default:
      break;
    }
    if (code >= 0)
      OnVScroll(code, bar->sliderPosition());
    // Qt emits actionTriggered after moving the slider position but before adopting it as the
    // value, so the row written here is what the bar ends up with, even when the model refused to
    // move.
    bar->setSliderPosition(m_Rows.m_TopRow);
  });
}

int CDiskListView::DiskOfRow(int row) const {
  if (row < 0 || row >= static_cast<int>(m_Disks.size()) || m_Disks[row] == nullptr)
    return -1;
  return m_Disks[row]->m_DiskNumber;
}

void CDiskListView::SetTip(const char *text) {
  m_Tip = text;
  viewport()->setToolTip(TipText(text));
}

void CDiskListView::TopRowChanged() {
  QScrollBar *bar = verticalScrollBar();
  // The range comes first because setValue clamps to it; with the old range a higher top row could
  // be cut.
  bar->setRange(0, m_Rows.MaxTopRow());
  bar->setValue(m_Rows.m_TopRow);
  viewport()->update();
}

void CDiskListView::SetScrollBar(int disks, int limit) {
  // Four disks with a limit of 3 give the range 0..1. The target list passes 4, so five disks also
  // give 0..1, which fits the four cards left once the source is taken out.
  if (disks > limit) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QScrollBar *bar = verticalScrollBar();
    bar->setRange(0, disks - limit);
    bar->setValue(0);
  } else {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
}

void CDiskListView::OnLButtonDown(int y) {
  if (!IsActive())
    return;
  // A click on the card already selected also answers -1, so diskChosen is not sent twice for it.
  const int row = m_Rows.Click(y, CardHeight());
  if (row < 0)
    return;
  viewport()->update();
  emit diskChosen(DiskOfRow(row));
}

void CDiskListView::OnMouseWheel(int delta) {
  if (m_Rows.Wheel(delta))
    TopRowChanged();
}

void CDiskListView::OnVScroll(int code, int thumb) {
  if (m_Rows.Scroll(code, thumb))
    TopRowChanged();
}

bool CDiskListView::IsHandCursorAt(int y) const {
  return IsActive() && m_Rows.OverCard(y, CardHeight());
}

void CDiskListView::OnDraw(QPainter &dc) {
  if (!IsActive())
    return;
  const int height = CardHeight();
  // The smaller of the two counts keeps the index inside m_Disks when the rows and the vector
  // differ in length.
  const int count = std::min(m_Rows.m_Count, static_cast<int>(m_Disks.size()));
  for (int row = m_Rows.m_TopRow; row < count; ++row) {
    const CLogicDiskInfo *disk = m_Disks[row];
    const int top = (row - m_Rows.m_TopRow) * height;
    // Cards follow each other downwards, so the first one that starts below the viewport ends the
    // loop.
    if (top > viewport()->height())
      break;
    if (row == m_Rows.m_SelectedRow)
      DrawSelectedDiskCard(dc, top, disk->m_DiskNumber, disk->m_DiskSize);
    else
      DrawDiskCard(dc, top, disk->m_DiskNumber, disk->m_DiskSize);
  }
}

void CDiskListView::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton)
    OnLButtonDown(event->position().toPoint().y());
  CDiskView::mousePressEvent(event);
}

void CDiskListView::mouseMoveEvent(QMouseEvent *event) {
  m_LastMouseY = event->position().toPoint().y();
  if (IsActive())
    viewport()->setCursor(IsHandCursorAt(m_LastMouseY) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  CDiskView::mouseMoveEvent(event);
}

void CDiskListView::wheelEvent(QWheelEvent *event) {
  // A purely horizontal wheel turn has a y of 0, which the model would take as a step down, so it
  // is dropped here.
  const int delta = event->angleDelta().y();
  if (delta != 0)
    OnMouseWheel(delta);
  // The event is not passed to the base class, which would scroll the bar by its own rules;
  // accepting it keeps it from going on to the parent widget.
  event->accept();
}

// ---- Source list ---------------------------------------------------------------------------

CSourceView::CSourceView(QWidget *parent) : CDiskListView(parent) {
  RefreshDiskList();
  SetScrollBar(static_cast<int>(m_Disks.size()), CDiskListModel::kVisibleCards);
  SetTip(kPickSourceTip);
}

int CSourceView::RefreshDiskList() {
  const int result = GetUsableDiskList(m_Disks);
  m_Rows.m_Count = static_cast<int>(m_Disks.size());
  viewport()->update();
  return result;
}

void CSourceView::SelectSystemDisk() {
  for (int row = 0; row < static_cast<int>(m_Disks.size()); ++row) {
    if (m_Disks[row] == nullptr || m_Disks[row]->m_SystemPartition == nullptr)
      continue;
    m_Rows.SelectAndShow(row);
    // SelectAndShow reports nothing, so the bar and the repaint are requested even if the top row
    // stayed where it was.
    TopRowChanged();
    emit diskChosen(DiskOfRow(row));
    return;
  }
}

// ---- Target list ---------------------------------------------------------------------------

CTargetView::CTargetView(QWidget *parent) : CDiskListView(parent) {
  GetUsableDiskList(m_Disks);
  // The list loses the source disk once one is chosen: a bar only for more than four disks.
  SetScrollBar(static_cast<int>(m_Disks.size()), CDiskListModel::kVisibleCards + 1);
  SetTip(kPickSourceFirstTip);
}

bool CTargetView::IsActive() const { return m_SourceRow >= 0 && m_Rows.m_Count > 0; }

void CTargetView::SetSourceDisk(int disk) {
  // Starting from the full list brings back a source taken out earlier, and makes the row found
  // below a place in the full list.
  GetUsableDiskList(m_Disks);
  for (int row = 0; row < static_cast<int>(m_Disks.size()); ++row) {
    if (m_Disks[row] != nullptr && m_Disks[row]->m_DiskNumber == disk) {
      // With disks 0, 1 and 2 and disk 1 chosen, m_SourceRow becomes 1 and rows 0 and 1 stand for
      // disks 0 and 2. The loop has to stop here, as the erase shifts the later rows.
      m_Disks.erase(m_Disks.begin() + row);
      m_SourceRow = row;
      break;
    }
  }
  m_Rows.m_Count = static_cast<int>(m_Disks.size());
  m_Rows.m_TopRow = 0;
  m_Rows.m_SelectedRow = -1;
  TopRowChanged();
  SetTip(kPickTargetTip);
}

void CTargetView::RefreshDiskList() {
  GetUsableDiskList(m_Disks);
  if (m_SourceRow >= 0 && m_SourceRow < static_cast<int>(m_Disks.size()))
    m_Disks.erase(m_Disks.begin() + m_SourceRow);
  // The rows follow the list, so no row can name a disk the list lost.
  if (m_SourceRow >= 0)
    m_Rows.m_Count = static_cast<int>(m_Disks.size());
  // A selected row 2 is dropped when only two cards remain; a lower row stays selected.
  if (m_Rows.m_SelectedRow >= m_Rows.m_Count)
    m_Rows.m_SelectedRow = -1;
  viewport()->update();
}
