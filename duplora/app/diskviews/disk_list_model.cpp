// Rows, hit tests and scrolling of a disk list.
#include "duplora/app/diskviews/disk_list_model.h"

#include <algorithm>

// Keeps the first visible row and the selected row of a list that shows three cards at a time.
// Wheel and Scroll turn their input into a wanted row for SetTopRow, which clamps it and reports a
// change; Click relies on HitRow, and SelectAndShow writes both fields directly. No method here
// sets m_Count, so the owner has to fill it first.
int CDiskListModel::MaxTopRow() const { return std::max(0, m_Count - kVisibleCards); }

int CDiskListModel::HitRow(int y, int cardHeight) const {
  if (y < 0 || cardHeight <= 0)
    return -1;
  // With cards 100 high, five cards and top row 2, y = 350 gives 2 + min(3, 2) = row 4.
  const int row = m_TopRow + std::min(y / cardHeight, kVisibleCards - 1);
  return row < m_Count ? row : -1;
}

int CDiskListModel::Click(int y, int cardHeight) {
  const int row = HitRow(y, cardHeight);
  if (row < 0 || row == m_SelectedRow)
    return -1;
  m_SelectedRow = row;
  return row;
}

bool CDiskListModel::OverCard(int y, int cardHeight) const {
  return y < (m_Count - m_TopRow) * cardHeight;
}

bool CDiskListModel::SetTopRow(int row) {
  // A thumb position or the bottom of a short list never leaves the list's range.
  row = std::clamp(row, 0, MaxTopRow());
  if (row == m_TopRow)
    return false;
  m_TopRow = row;
  return true;
}

bool CDiskListModel::Wheel(int delta) {
  if (delta <= 0)
    return m_TopRow < m_Count - kVisibleCards && SetTopRow(m_TopRow + 1);
  return m_TopRow > 0 && SetTopRow(m_TopRow - 1);
}

bool CDiskListModel::Scroll(int code, int thumb) {
  switch (code) {
  case kSbLineUp:
  case kSbPageUp:
    return SetTopRow(m_TopRow - 1);
  case kSbLineDown:
  case kSbPageDown:
    return SetTopRow(m_TopRow + 1);
  case kSbThumbTrack:
    return SetTopRow(thumb);
  case kSbTop:
    return SetTopRow(0);
  case kSbBottom:
    return SetTopRow(m_Count - kVisibleCards);
  default:
    return false;
  }
}

void CDiskListModel::SelectAndShow(int row) {
  if (row < 0 || row >= m_Count)
    return;
  m_SelectedRow = row;
  if (row < m_TopRow)
    m_TopRow = row;
  else if (row > m_TopRow + kVisibleCards - 1)
    m_TopRow = row - (kVisibleCards - 1);
}
