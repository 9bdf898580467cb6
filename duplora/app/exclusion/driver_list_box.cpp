// The drive list box: every line the drive icon and the item's text in capitals, drawn by the
// list itself.
#include "duplora/app/exclusion/driver_list_box.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>

namespace {

// Draws the lines of a drive list and lets that list replace a placeholder control in a dialog.
// The list's constructor installs this delegate, which paints background, focus frame, icon and
// text in that order and takes its colours from the list's static colour functions. Attach finds
// the placeholder by its number written as an object name and moves the list into its place.
// Capitals exist only in the painting: GetSelectedText returns the text as the item holds it.
class DriveItemDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter *painter, const QStyleOptionViewItem &option,
             const QModelIndex &index) const override {
    const bool selected = option.state & QStyle::State_Selected;
    const QRect r = option.rect;
    // The view uses the same painter for other items, so the pen set below must not outlast this
    // call.
    painter->save();
    painter->fillRect(r, CDriverListBox::BackgroundColour(option.palette, selected));
    if (selected) {
      QStyleOptionFocusRect focus;
      focus.rect = r;
      focus.palette = option.palette;
      focus.state = QStyle::State_KeyboardFocusChange | QStyle::State_HasFocus;
      focus.backgroundColor = CDriverListBox::BackgroundColour(option.palette, true);
      const QWidget *widget = option.widget;
      (widget ? widget->style() : QApplication::style())
          ->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
    // Every line shows the same drive icon, whatever its text.
    const QWidget *widget = option.widget;
    const QIcon icon =
        (widget ? widget->style() : QApplication::style())->standardIcon(QStyle::SP_DriveHDIcon);
    icon.paint(painter, QRect(r.left() + 3, r.top() + 1, 16, 16));
    painter->setPen(CDriverListBox::TextColour(option.palette, selected));
    // The icon covers 3 to 19 pixels from the left edge, so text at 24 leaves a gap of 5.
    const QRect text(r.left() + 24, r.top(), r.width() - 24, r.height());
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      index.data(Qt::DisplayRole).toString().toUpper());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // 18 pixels hold the 16 pixel icon with one above and one below; a larger height from the font
    // is kept.
    return size.expandedTo(QSize(0, 18));
  }
};

} // namespace

CDriverListBox::CDriverListBox(QWidget *parent) : QListWidget(parent) {
  setItemDelegate(new DriveItemDelegate(this));
}

bool CDriverListBox::Attach(unsigned controlId, QWidget *parent, int value) {
  // Both are stored before the checks, so they are set even when the answer is false.
  m_Parent = parent;
  m_Value = value;
  if (!parent)
    return false;
  QWidget *control = parent->findChild<QWidget *>(QString::number(controlId));
  if (!control)
    return false;
  // The list takes the control's place: its parent, geometry and name.
  setParent(control->parentWidget());
  // Geometry is relative to the parent, so it is copied once both share the same one.
  setGeometry(control->geometry());
  setObjectName(control->objectName());
  control->hide();
  // The control is destroyed only when the event loop gets to it, hence the hide() before.
  control->deleteLater();
  // setParent hides a widget, so the list has to be shown again.
  show();
  return true;
}

QString CDriverListBox::GetSelectedText() const {
  const QList<QListWidgetItem *> selected = selectedItems();
  return selected.isEmpty() ? QString() : selected.front()->text();
}

QColor CDriverListBox::TextColour(const QPalette &palette, bool selected) {
  const QColor text = palette.color(QPalette::Active, QPalette::WindowText);
  if (!selected)
    return text;
  // Inverting also clears the alpha byte, but fromRgb ignores alpha and gives an opaque colour:
  // black 000000 becomes white FFFFFF.
  return QColor::fromRgb(~text.rgb() & 0xFFFFFF);
}

QColor CDriverListBox::BackgroundColour(const QPalette &palette, bool selected) {
  return palette.color(QPalette::Active, selected ? QPalette::Highlight : QPalette::Base);
}
