// The exclusion tree dialog's file list: alternating rows and sorting by column.
#include "duplora/app/ui/ui_sort_list_ctrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <array>
#include <utility>

namespace {

// Units of a size text and their factor to KiB; longer forms first.
const std::array<std::pair<const char *, qint64>, 8> kUnits = {{
    {".00 MB/分", 1024},
    {" KB", 1},
    {" K", 1},
    {" MB", 1024},
    {" M", 1024},
    {" GB", 1048576},
    {" G", 1048576},
    {" TB", 1073741824},
}};

// The empty text fails here, so a bare unit such as " KB" is not taken for a size. Commas may
// stand anywhere; their grouping is not checked.
bool DigitsAndCommas(const QString &text) {
  if (text.isEmpty())
    return false;
  for (QChar c : text)
    if (!(c >= QLatin1Char('0') && c <= QLatin1Char('9')) && c != QLatin1Char(','))
      return false;
  return true;
}

// The unit's factor when `text` is digits and commas followed by it; 0 otherwise.
qint64 UnitFactor(const QString &text, QString *number) {
  // A unit that matches but leaves something other than digits and commas in front does not end
  // the search; the next units are tried. "12.00 MB/分" leaves "12" and gives 1024, while "1.5 MB"
  // fits no entry and stays a text.
  for (const auto &[unit, factor] : kUnits) {
    const QString suffix = QString::fromUtf8(unit);
    if (text.endsWith(suffix)) {
      QString head = text.left(text.size() - suffix.size());
      if (DigitsAndCommas(head)) {
        // `number` is written only on success and may be null when just the factor matters, as in
        // IsSizeText.
        if (number != nullptr)
          *number = head;
        return factor;
      }
    }
  }
  // No factor in the table is 0, so 0 can mean "not a size".
  return 0;
}

// Brings a 64-bit difference down to -1, 0 or 1 before it becomes an int; a plain conversion could
// cut off high bits and change the sign.
int Sign(qint64 v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

} // namespace

CUISortListCtrl::CUISortListCtrl(QWidget *parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  // Qt's own sorting stays off because OnColumnClick orders the rows with CompareRows. The header
  // then has to be made clickable explicitly below, or sectionClicked would not arrive.
  setSortingEnabled(false);
  setAlternatingRowColors(true);
  QPalette p = palette();
  // Row 0 counts as even and takes Base; paintEvent uses the same parity below the last row.
  p.setColor(QPalette::Base, m_EvenRowColour);
  p.setColor(QPalette::AlternateBase, m_OddRowColour);
  setPalette(p);
  header()->setSectionsClickable(true);
  connect(header(), &QHeaderView::sectionClicked, this, &CUISortListCtrl::OnColumnClick);
}

bool CUISortListCtrl::IsNumberText(const QString &text) {
  if (DigitsAndCommas(text))
    return true;
  // The negative form needs at least one digit and takes no commas: "-5" is a number, "-" and
  // "-1,024" are not.
  if (text.size() < 2 || text[0] != QLatin1Char('-'))
    return false;
  for (int i = 1; i < text.size(); ++i)
    if (!(text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9')))
      return false;
  return true;
}

bool CUISortListCtrl::IsSizeText(const QString &text) { return UnitFactor(text, nullptr) != 0; }

qint64 CUISortListCtrl::SizeInKiB(const QString &text) {
  QString number;
  const qint64 factor = UnitFactor(text, &number);
  if (factor == 0)
    return 0;
  // toLongLong does not accept the commas, so they go first: "1,024 MB" becomes 1024 * 1024 =
  // 1048576 KiB.
  number.remove(QLatin1Char(','));
  return number.toLongLong() * factor;
}

qint64 CUISortListCtrl::NumberValue(const QString &text) {
  // -1 puts an empty cell before 0 and every positive number in ascending order.
  if (text.isEmpty())
    return -1;
  QString digits = text;
  digits.remove(QLatin1Char(','));
  return digits.toLongLong();
}

int CUISortListCtrl::CompareRows(const QStringList &a, const QStringList &b, int sortColumn,
                                 int keyColumn, bool ascending) {
  // A column outside the row reads as empty text, so short rows and a key column of -1 need no
  // check of their own.
  auto cell = [](const QStringList &row, int column) {
    return column >= 0 && column < row.size() ? row[column] : QString();
  };
  const int order = ascending ? 1 : -1;
  // In the name column, rows without a key (a folder's entries without a time) keep together.
  if (keyColumn != -1 && keyColumn != sortColumn && sortColumn == 0) {
    const bool emptyA = cell(a, keyColumn).isEmpty();
    const bool emptyB = cell(b, keyColumn).isEmpty();
    // Ascending puts the rows without a key first, descending puts them last. When both or neither
    // have a key, the names decide below.
    if (emptyA != emptyB)
      return (emptyA ? -1 : 1) * order;
  }
  const QString textA = cell(a, sortColumn);
  const QString textB = cell(b, sortColumn);
  int result;
  // Digits in the key column itself are not compared as numbers; they fall through to the locale's
  // text order.
  if (IsNumberText(textA) && sortColumn != keyColumn)
    result = Sign(NumberValue(textA) - NumberValue(textB));
  else if (!IsSizeText(textA))
    result = Sign(QString::localeAwareCompare(textA, textB));
  else
    result = Sign(SizeInKiB(textA) - SizeInKiB(textB));
  // Equal rows stay 0 in both directions, which lets the stable sort keep their previous order.
  return result * order;
}

void CUISortListCtrl::OnColumnClick(int column) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  setUpdatesEnabled(false);
  m_SortColumn = column;
  // The flag flips at a click on any column, not only on the one sorted last, and it must flip
  // before the sort below reads it.
  m_Ascending = m_Ascending ? 0 : 1;
  std::vector<QTreeWidgetItem *> items;
  // takeTopLevelItem hands over ownership: until they are added back below, the items belong to
  // this vector's user and would leak on an early return. Taking from the top keeps the present
  // order for the stable sort.
  while (topLevelItemCount() > 0)
    items.push_back(takeTopLevelItem(0));
  auto texts = [this](const QTreeWidgetItem *item) {
    QStringList row;
    for (int c = 0; c < columnCount(); ++c)
      row << item->text(c);
    return row;
  };
  std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem *x, QTreeWidgetItem *y) {
    return CompareRows(texts(x), texts(y), m_SortColumn, m_KeyColumn, m_Ascending != 0) < 0;
  });
  for (QTreeWidgetItem *item : items)
    addTopLevelItem(item);
  // Painting was held back while the list was emptied and refilled; it must be enabled again
  // before the update request can take effect.
  setUpdatesEnabled(true);
  viewport()->update();
  QApplication::restoreOverrideCursor();
}

void CUISortListCtrl::OnItemPrePaint(int) {}

void CUISortListCtrl::OnItemPrePaintResult(int, int *) {}

void CUISortListCtrl::drawRow(QPainter *painter, const QStyleOptionViewItem &options,
                              const QModelIndex &index) const {
  // Qt declares drawRow const, but the two hooks are not const so that subclasses can change their
  // state.
  auto *self = const_cast<CUISortListCtrl *>(this);
  int result = 0;
  self->OnItemPrePaintResult(index.row(), &result);
  self->OnItemPrePaint(index.row());
  QTreeWidget::drawRow(painter, options, index);
}

void CUISortListCtrl::paintEvent(QPaintEvent *event) {
  QTreeWidget::paintEvent(event);
  // Continue the rows' colours down the empty part of the list.
  int top = 0;
  // The height of a real row is remembered, so a list emptied later keeps its stripes at that
  // height; the font's height serves only until a row has been seen.
  if (topLevelItemCount() > 0) {
    const QRect first = visualItemRect(topLevelItem(0));
    m_RowHeight = first.height();
    // bottom() is the last pixel inside the row: a row from 0 to 19 lets the filling start at 20.
    top = visualItemRect(topLevelItem(topLevelItemCount() - 1)).bottom() + 1;
  } else if (m_RowHeight == 0) {
    m_RowHeight = fontMetrics().height() + 4;
  }
  // The loop below advances by this height and would never end with 0.
  if (m_RowHeight <= 0)
    return;
  QPainter painter(viewport());
  // Counting on from the last row keeps the alternation: after rows 0, 1 and 2 the first empty
  // stripe is 3 and takes the odd colour.
  int row = topLevelItemCount();
  for (int y = top; y < viewport()->height(); y += m_RowHeight, ++row)
    painter.fillRect(QRect(0, y, viewport()->width(), m_RowHeight),
                     row % 2 == 1 ? m_OddRowColour : m_EvenRowColour);
}
