// The partition position and size editors.
#include "duplora/app/layoutpage/set_offset_dlg.h"

#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"

namespace {

// The drawing's frame in client pixels; the area the block moves in lies 9 pixels inside.
const QRect kFrame(25, 30, 400, 53);
// The grey field's one-pixel outline lies 8 pixels inside the frame, so an area at 9 begins just
// within that outline and the block never paints over it.
constexpr int kInner = 8, kArea = 9;

// Red is the low byte and blue the third: 0x808000 gives red 0, green 128, blue 128.
QColor FromColorRef(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// The up-down control beside a box: an upper and a lower arrow. The upper arrow proposes a
// change of -1 (the value grows), the lower one +1, as the system's up-down control does.
class CUpDown : public QWidget {
public:
  CUpDown(QWidget *parent, const QString &name, std::function<void(int)> delta) : QWidget(parent) {
    setObjectName(name);
    auto *up = new QToolButton(this);
    auto *down = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    down->setArrowType(Qt::DownArrow);
    up->setObjectName(name + "_up");
    down->setObjectName(name + "_down");
    up->setGeometry(0, 0, 18, 12);
    down->setGeometry(0, 12, 18, 12);
    // Auto-repeat makes a held arrow emit clicked again and again, so holding it sends a series of
    // single steps.
    up->setAutoRepeat(true);
    down->setAutoRepeat(true);
    QObject::connect(up, &QToolButton::clicked, this, [delta] { delta(-1); });
    QObject::connect(down, &QToolButton::clicked, this, [delta] { delta(+1); });
    setFixedSize(18, 24);
  }
};

// A box that reports leaving it.
class CFocusEdit : public QLineEdit {
public:
  CFocusEdit(QWidget *parent, std::function<void()> left) : QLineEdit(parent), left_(left) {}
  // The dialog is going away: a focus change while its children are destroyed reports nothing.
  void Detach() { left_ = nullptr; }

protected:
  void focusOutEvent(QFocusEvent *event) override {
    // The base class finishes its own focus handling first, because the callback may replace the
    // box's text.
    QLineEdit::focusOutEvent(event);
    if (left_)
      left_();
  }

private:
  std::function<void()> left_;
};

} // namespace

// Builds the widgets only. m_Inputs is filled after construction, so the boxes and limit labels
// stay blank until OnInitDialog.
COffsetDlgBase::COffsetDlgBase(OffsetEditorKind kind, QWidget *parent)
    : QDialog(parent), m_Kind(kind) {
  setObjectName("193");
  setWindowTitle("コピーするパーティションの位置／サイズの設定");
  setFixedSize(450, 250);
  auto *group = new QGroupBox("コピー先のパーティションの位置とサイズを設定してください。", this);
  group->setGeometry(12, 6, 426, 86);
  group->lower();

  const char *labels[3] = {"前方の空き領域 :", "パーティションサイズ :", "後方の空き領域 :"};
  const char *boxes[3] = {"1174", "1175", "1176"};
  const char *spins[3] = {"1034", "1035", "1048"};
  // The index is also the box number the model takes in Step and LeaveBox (0 front, 1 size, 2
  // back), so the three arrays must keep this order. Rows start at y 104, 136 and 168.
  for (int i = 0; i < 3; ++i) {
    const int y = 104 + i * 32;
    auto *label = new QLabel(labels[i], this);
    label->setGeometry(20, y + 2, 150, 22);
    auto *edit = new CFocusEdit(this, [this, i] { OnKillFocus(i); });
    edit->setObjectName(boxes[i]);
    edit->setGeometry(172, y, 96, 24);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_Boxes[i] = edit;
    // The dialog owns the control as its parent; the next line finds it again by its object name
    // to place it.
    new CUpDown(this, spins[i], [this, i](int d) { OnDeltaPos(i, d); });
    findChild<QWidget *>(spins[i])->move(270, y);
    auto *mb = new QLabel("MB", this);
    mb->setGeometry(294, y + 2, 28, 22);
  }
  auto *minLabel = new QLabel("最小値:", this);
  minLabel->setGeometry(330, 106, 110, 20);
  m_Minimum = new QLabel(this);
  m_Minimum->setObjectName("1172");
  m_Minimum->setGeometry(330, 126, 112, 20);
  auto *maxLabel = new QLabel("最大値:", this);
  maxLabel->setGeometry(330, 150, 110, 20);
  m_Maximum = new QLabel(this);
  m_Maximum->setObjectName("1173");
  m_Maximum->setGeometry(330, 170, 112, 20);

  m_Revert = new QPushButton("元に戻す(&N)", this);
  m_Revert->setObjectName("1003");
  m_Revert->setGeometry(20, 208, 110, 28);
  m_Ok = new QPushButton("OK", this);
  m_Ok->setObjectName("1");
  m_Ok->setGeometry(236, 208, 96, 28);
  m_Ok->setDefault(true);
  m_Cancel = new QPushButton("キャンセル", this);
  m_Cancel->setObjectName("8");
  m_Cancel->setGeometry(340, 208, 96, 28);
  connect(m_Revert, &QPushButton::clicked, this, [this] { OnRevert(); });
  // The code given to done becomes the result of exec, and so of DoModal. When OnOK refuses, done
  // is not called and the dialog stays open.
  connect(m_Ok, &QPushButton::clicked, this, [this] {
    if (OnOK())
      done(kIdOk);
  });
  connect(m_Cancel, &QPushButton::clicked, this, [this] { done(kIdCancel); });
  // Qt sends a widget move events without a pressed button only when tracking is on; the cursor
  // change on hovering needs them.
  setMouseTracking(true);
}

// The boxes are deleted later, in the QWidget destructor, when m_Model is already gone. Their
// callbacks hold this dialog, so they are cut here. The cast holds because the constructor makes
// every box a CFocusEdit.
COffsetDlgBase::~COffsetDlgBase() {
  for (QLineEdit *box : m_Boxes)
    static_cast<CFocusEdit *>(box)->Detach();
}

CSetExtendOffsetDlg::CSetExtendOffsetDlg(QWidget *parent)
    : COffsetDlgBase(OffsetEditorKind::Extend, parent) {}

CSetRestoreOffsetDlg::CSetRestoreOffsetDlg(QWidget *parent)
    : COffsetDlgBase(OffsetEditorKind::Restore, parent) {}

QRect COffsetDlgBase::DrawingArea() const { return kFrame.adjusted(kArea, kArea, -kArea, -kArea); }

void COffsetDlgBase::OnInitDialog() {
  const QRect area = DrawingArea();
  // The model takes exclusive right and bottom edges, while QRect::right() is the last pixel
  // inside; hence left plus width. The area runs from 34 to 416 across and from 39 to 74 down.
  m_Model.Open(m_Kind, m_Inputs, area.left(), area.left() + area.width(), area.top(),
               area.top() + area.height());
  m_Boxes[1]->setEnabled(!m_Model.SizeLocked());
  m_Minimum->setText(QString::fromStdString(m_Model.MinimumLabel()));
  m_Maximum->setText(QString::fromStdString(m_Model.MaximumLabel()));
  m_Initialised = true;
  refresh();
}

// Only the first run opens the model from m_Inputs; a later run keeps the edited values.
int COffsetDlgBase::DoModal() {
  if (!m_Initialised)
    OnInitDialog();
  return exec();
}

// Rewrites all three boxes, since a change to one value shifts free space or size in another.
void COffsetDlgBase::refresh() {
  m_Boxes[0]->setText(QString::fromStdString(m_Model.FrontText()));
  m_Boxes[1]->setText(QString::fromStdString(m_Model.SizeText()));
  m_Boxes[2]->setText(QString::fromStdString(m_Model.BackText()));
  update();
}

// The outputs are stored even when the model refuses, so they count only after true.
bool COffsetDlgBase::OnOK() {
  m_Front = m_Model.Front();
  m_Size = m_Model.Size();
  m_Back = m_Model.Back();
  return m_Model.AcceptOk();
}

void COffsetDlgBase::OnRevert() {
  m_Model.Revert();
  m_Minimum->setText(QString::fromStdString(m_Model.MinimumLabel()));
  m_Maximum->setText(QString::fromStdString(m_Model.MaximumLabel()));
  refresh();
}

void COffsetDlgBase::OnDeltaPos(int box, int delta) {
  m_Model.Step(box, delta);
  refresh();
}

// Text the model has already processed is left alone. Reading it again would cut it to whole MB: a
// shown 7.9 (16128 sectors of 512 bytes) would be read as 7 MB, 14336 sectors.
void COffsetDlgBase::OnKillFocus(int box) {
  if (m_Model.LeaveBox(box, m_Boxes[box]->text().toStdString()))
    refresh();
}

void COffsetDlgBase::paintEvent(QPaintEvent *event) {
  QDialog::paintEvent(event);
  QPainter p(this);
  p.setPen(Qt::black);
  p.setBrush(Qt::NoBrush);
  // A one-pixel pen draws one pixel past the rectangle's width and height, so both are reduced by
  // one.
  p.drawRect(kFrame.adjusted(0, 0, -1, -1));
  const QRect inner = kFrame.adjusted(kInner, kInner, -kInner, -kInner);
  p.setBrush(QColor(172, 168, 153));
  p.drawRect(inner.adjusted(0, 0, -1, -1));
  const PixelRect b = m_Model.BlockRect();
  // Only an inverted rectangle stops the drawing; a block of zero width still gets its edge lines.
  if (b.right < b.left)
    return;
  // QRect's corner points are inclusive: edges 100 and 150 cover pixels 100 to 149.
  const QRect block(QPoint(b.left, b.top), QPoint(b.right - 1, b.bottom - 1));
  p.fillRect(block, FromColorRef(BlockColour()));
  // Raised edge.
  p.setPen(Qt::white);
  p.drawLine(block.topLeft(), block.topRight());
  p.drawLine(block.topLeft(), block.bottomLeft());
  // Drawn after the white lines, so the dark edge takes the corners they share.
  p.setPen(QColor(64, 64, 64));
  p.drawLine(block.bottomLeft(), block.bottomRight());
  p.drawLine(block.topRight(), block.bottomRight());
  p.setPen(Qt::black);
  p.setBrush(Qt::NoBrush);
  for (const PixelRect &h : {m_Model.LeftHandleRect(), m_Model.RightHandleRect()})
    if (h.right > h.left)
      p.drawRect(QRect(QPoint(h.left, h.top), QPoint(h.right - 1, h.bottom - 1)));
  PixelRect m = m_Model.MarkerRect();
  // The partition editor's marker loses one pixel on each side. One spanning 10 to 12 shrinks to
  // 11 to 11, and the width test below skips it.
  if (m_Kind == OffsetEditorKind::Restore) {
    m.left += 1;
    m.top += 1;
    m.right -= 1;
    m.bottom -= 1;
  }
  if (m.right > m.left)
    p.fillRect(QRect(QPoint(m.left, m.top), QPoint(m.right - 1, m.bottom - 1)),
               FromColorRef(MarkerColour()));
}

void COffsetDlgBase::updateCursor(const QPoint &point) {
  switch (m_Model.HitTest(point.x(), point.y())) {
  case OffsetHit::LeftHandle:
  case OffsetHit::RightHandle:
    setCursor(Qt::SizeHorCursor);
    break;
  case OffsetHit::Block:
    setCursor(Qt::SizeAllCursor);
    break;
  case OffsetHit::None:
    setCursor(Qt::ArrowCursor);
    break;
  }
}

void COffsetDlgBase::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint at = event->position().toPoint();
    // Widget coordinates match those the area was opened with, so no conversion is needed.
    m_Model.Press(at.x(), at.y());
    updateCursor(at);
  }
  QDialog::mousePressEvent(event);
}

void COffsetDlgBase::mouseMoveEvent(QMouseEvent *event) {
  const QPoint at = event->position().toPoint();
  // Both conditions count: if the button's release never arrived here, the next move without it
  // ends the drag instead of moving the block. Only x is passed on, as dragging is horizontal.
  if (m_Model.Dragging() != OffsetHit::None && (event->buttons() & Qt::LeftButton)) {
    m_Model.MoveTo(at.x());
    refresh();
  } else {
    m_Model.Release();
    updateCursor(at);
  }
  QDialog::mouseMoveEvent(event);
}

void COffsetDlgBase::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    m_Model.Release();
    updateCursor(event->position().toPoint());
    // The values were already shown by the last move; the repaint is for the block, whose pixel
    // edges during a drag may differ from the rounded values.
    update();
  }
  QDialog::mouseReleaseEvent(event);
}
