// CUISortListCtrl: the file list of the exclusion tree dialog. Rows alternate two colours
// (also in the empty part below the last row); a click on a column header sorts by that column
// and reverses the order at every further click (the first click sorts descending). Numbers,
// sizes with units and texts are compared each in their own way.
#pragma once

#include <QColor>
#include <QStringList>
#include <QTreeWidget>

class CUISortListCtrl : public QTreeWidget {
  Q_OBJECT
public:
  explicit CUISortListCtrl(QWidget *parent = nullptr);

  // Sorts by `column` as a header click does: sort column := column, ascending flag inverted,
  // rows sorted.
  void OnColumnClick(int column);

  // Compares two rows' texts (all columns) for sort column s and key column k: negative when
  // `a` comes first, positive when `b` does, 0 when equal.
  static int CompareRows(const QStringList &a, const QStringList &b, int sortColumn, int keyColumn,
                         bool ascending);
  // A number: digits and commas, or a minus sign followed by digits; never the empty text.
  static bool IsNumberText(const QString &text);
  // A size: digits and commas followed by " K", " KB", " M", " MB", " G", " GB", " TB" or
  // ".00 MB/分".
  static bool IsSizeText(const QString &text);
  // A size text in KiB (0 without a unit); a number without commas (-1 for the empty text).
  static qint64 SizeInKiB(const QString &text);
  static qint64 NumberValue(const QString &text);

  int m_SortColumn = 0;
  int m_Ascending = 1;
  QColor m_OddRowColour{240, 245, 255};
  QColor m_EvenRowColour{255, 255, 255};
  int m_RowHeight = 0;
  int m_KeyColumn = -1; // the owner's: -1 none

protected:
  // Called before each row is painted: the second hook first, then the first. Empty here.
  virtual void OnItemPrePaint(int row);
  virtual void OnItemPrePaintResult(int row, int *result);
  void drawRow(QPainter *painter, const QStyleOptionViewItem &options,
               const QModelIndex &index) const override;
  void paintEvent(QPaintEvent *event) override;
};
