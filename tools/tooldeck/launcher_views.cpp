// The launcher's category column and tool-button area.
#include "tools/tooldeck/launcher_views.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

// Builds the launcher's two scrolling button areas from the shared LauncherTables. Fill turns
// table entries into child buttons at unscrolled positions, then SetContentHeight decides whether
// a scroll bar is needed. After that ScrollTo moves the child widgets themselves, so scroll_ has
// to match the offset they stand at. Clicks leave through the onCategory and onTool callbacks with
// the table slot, and hover texts through onHoverTip. Both views hold the tables by reference, so
// the tables must outlive them.
QFont HeadingFont() {
  QFont font(QStringLiteral("MS UI Gothic"));
  font.setPixelSize(16);
  font.setBold(true);
  return font;
}

} // namespace

// An empty image name leaves that picture unset. The last argument of SetPicture tells the pressed
// picture (true) from the normal one (false).
void ApplyButtonPictures(CIconTextButton &button, const std::filesystem::path &programFolder,
                         const std::string &image, const std::string &pressedImage,
                         const std::string &wave, SizePair size) {
  if (!image.empty())
    button.SetPicture(ProgramRelativePath(programFolder, image), PictureKindOf(image), size, false);
  if (!pressedImage.empty())
    button.SetPicture(ProgramRelativePath(programFolder, pressedImage), PictureKindOf(pressedImage),
                      size, true);
  if (IsWaveFile(wave))
    button.sound = QString::fromStdString(ProgramRelativePath(programFolder, wave).string());
}

CLauncherScrollView::CLauncherScrollView(QWidget *parent) : QWidget(parent) {
  setObjectName(QString::number(kLauncherViewId));
  setAutoFillBackground(false);
  bar_ = new QScrollBar(Qt::Vertical, this);
  bar_->hide();
  // User moves of the bar and the setValue call in ScrollTo both come through here, so ScrollTo
  // must cope with being entered again.
  connect(bar_, &QScrollBar::valueChanged, this, [this](int v) { ScrollTo(v); });
}

// Asks whether the bar would show within this view, so the answer is also right while the view
// itself is still hidden.
bool CLauncherScrollView::HasScrollBar() const { return bar_->isVisibleTo(this); }

void CLauncherScrollView::SetContentHeight(int height) {
  // Stored before the bar is touched: setRange may clamp the bar's value and so call ScrollTo,
  // which needs the new height for its limit.
  content_ = height;
  const int page = this->height();
  if (content_ > page) {
    bar_->setRange(0, content_ - page);
    bar_->setPageStep(page);
    bar_->setSingleStep(page); // a line click moves a page too
    bar_->setGeometry(width() - bar_->sizeHint().width(), 0, bar_->sizeHint().width(), page);
    bar_->show();
    bar_->raise();
  } else {
    bar_->hide();
    // Brings shifted buttons back to their unscrolled places, since without a bar the user could
    // not reach the top ones.
    ScrollTo(0);
  }
}

void CLauncherScrollView::ScrollTo(int position) {
  const int limit = std::max(0, content_ - height());
  position = std::clamp(position, 0, limit);
  // Scrolling down from 0 to 90 gives a delta of -90, so the buttons move up by 90 pixels.
  const int delta = scroll_ - position;
  if (delta == 0)
    return;
  // Must be set before the bar: setValue signals back into ScrollTo, which then finds a delta of 0
  // and returns instead of shifting the buttons twice.
  scroll_ = position;
  // The bar is a direct child too, but not a CIconTextButton, so it stays in place.
  for (auto *child : findChildren<CIconTextButton *>(Qt::FindDirectChildrenOnly))
    child->move(child->x(), child->y() + delta);
  if (bar_->value() != position)
    bar_->setValue(position);
  update();
}

void CLauncherScrollView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.fillRect(rect(), palette().color(QPalette::Light));
  PaintExtra(p);
}

void CLauncherScrollView::wheelEvent(QWheelEvent *event) {
  if (content_ <= height())
    return;
  const int notches = event->angleDelta().y() / 120;
  // One notch moves a tenth of the view: at a height of 500, a wheel turn away from the user
  // scrolls up by 50 pixels.
  ScrollTo(scroll_ - notches * (height() / 10));
}

void CLauncherScrollView::resizeEvent(QResizeEvent *) { SetContentHeight(content_); }

void CLauncherScrollView::enterEvent(QEnterEvent *) { setFocus(); }

CCategoryView::CCategoryView(QWidget *parent, LauncherTables &tables,
                             std::filesystem::path programFolder)
    : CLauncherScrollView(parent), tables_(tables), programFolder_(std::move(programFolder)) {}

void CCategoryView::Fill() {
  for (auto *&b : buttons_) {
    delete b;
    // Slots that are not defined stay null, and Select and Relayout skip them.
    b = nullptr;
  }
  // The new buttons are placed unscrolled, so an old offset would make the next ScrollTo shift
  // them by the wrong amount.
  scroll_ = 0;
  const bool compact = tables_.enableTooltipMenu != 0;
  int y = 0;
  for (int slot = 0; slot < kMaxLauncherCategories; ++slot) {
    auto &category = tables_.categories[static_cast<size_t>(slot)];
    if (!category.defined)
      continue;
    auto *button = new CIconTextButton(tables_.textSizes.categoryCaption,
                                       tables_.textSizes.categoryText, this);
    // The id is written back into the shared table, so the tables change during Fill.
    category.commandId = kFirstCategoryCommand + slot;
    button->commandId = category.commandId;
    button->setObjectName(QString::number(category.commandId));
    button->setText(QString::fromStdString(category.name));
    button->vertical = !compact;
    button->setCursor(Qt::PointingHandCursor);
    ApplyButtonPictures(*button, programFolder_, category.image, category.pressedImage,
                        category.wave, category.imageSize);
    button->fillColors[0] = category.colorNormal;
    button->fillColors[1] = category.colorOn;
    button->fillColors[2] = category.colorPushed;
    // Relayout repeats these heights and the one-pixel gap; change them together. Three compact
    // buttons end at y = 219, a content height of 220.
    const int h = compact ? 72 : 90;
    button->setGeometry(0, y, kCategoryViewWidth, h);
    y += h + 1;
    connect(button, &QAbstractButton::clicked, this, [this, slot] {
      // Tested at the click, so the callback may be set after Fill.
      if (onCategory)
        onCategory(slot);
    });
    button->show();
    buttons_[static_cast<size_t>(slot)] = button;
  }
  SetContentHeight(y + 1);
}

// A slot without a button, such as -1, leaves no button marked.
void CCategoryView::Select(int slot) {
  for (int i = 0; i < kMaxLauncherCategories; ++i)
    if (auto *b = buttons_[static_cast<size_t>(i)]) {
      b->selected = i == slot;
      b->update();
    }
}

void CCategoryView::Relayout() {
  SetContentHeight(content_);
  // With a bar the buttons may be shifted by scroll_, and placing them from 0 would lose that
  // offset. Without one, SetContentHeight has already returned the offset to 0.
  if (HasScrollBar())
    return;
  const int h = tables_.enableTooltipMenu == 0 ? 72 + 18 : 72;
  int y = 0;
  for (auto *b : buttons_)
    if (b) {
      b->setGeometry(0, y, kCategoryViewWidth, h);
      y += h + 1;
    }
}

CLauncherBtnView::CLauncherBtnView(QWidget *parent, LauncherTables &tables,
                                   std::filesystem::path programFolder, int categorySlot)
    : CLauncherScrollView(parent), tables_(tables), programFolder_(std::move(programFolder)),
      slot_(categorySlot),
      heading_(tables.categories[static_cast<size_t>(categorySlot)].hideViewHeader != 1) {
  // Without tracking, mouseMoveEvent would come only while a mouse button is held, and the hover
  // state would not clear over the bare area.
  setMouseTracking(true);
}

void CLauncherBtnView::Fill(int number) {
  for (auto *&b : buttons_) {
    delete b;
    b = nullptr;
  }
  scroll_ = 0;
  // The larger start leaves room for the heading, which PaintExtra draws between y = 16 and 40.
  int y = heading_ ? 50 : 16;
  // Font size 2 makes each picture button taller by one memo text size.
  const int extra = tables_.fontSize == 2 ? tables_.textSizes.buttonMemo : 0;
  const bool compact = tables_.enableTooltipMenu != 0;
  for (int slot = 0; slot < kMaxLauncherButtons; ++slot) {
    const auto &entry = tables_.buttons[static_cast<size_t>(slot)];
    if (!entry.defined || entry.category != number)
      continue;
    auto *button =
        new CIconTextButton(tables_.textSizes.buttonCaption, tables_.textSizes.buttonMemo, this);
    button->commandId = entry.commandId;
    button->setObjectName(QString::number(entry.commandId));
    button->setText(QString::fromStdString(entry.name));
    button->card = true;
    // Has to come before the layout below, which reads HasPicture and PictureSize.
    ApplyButtonPictures(*button, programFolder_, entry.image, entry.pressedImage, entry.wave,
                        entry.imageSize);
    button->memo = QString::fromStdString(entry.memo);
    button->fillColors[0] = entry.colorNormal;
    button->fillColors[1] = entry.colorOn;
    button->fillColors[2] = entry.colorPushed;
    button->frameColors[0] = entry.frameNormal;
    button->frameColors[1] = entry.frameOn;
    button->frameColors[2] = entry.framePushed;
    if (entry.textOnly == 1) {
      button->label = true;
      button->setGeometry(26, y, 432 - 26, 22);
      y += 28;
    } else {
      int shift = 0;
      int right = 432;
      const int pictureWidth = button->PictureSize().width();
      if (!button->HasPicture() || pictureWidth <= 398) {
        shift = 0;
      } else {
        // A picture wider than 398 widens the button on both sides. Width 438 gives shift 28 and
        // right 466; with tabButton 0 the left edge is -18 and the button 484 wide.
        shift = (pictureWidth - 398) / 2 + 8;
        right = pictureWidth + shift;
      }
      const int left = entry.tabButton * 32 - shift + 10;
      const int h = (compact ? 64 : 72) + extra;
      button->setGeometry(left, y, right - left, h);
      // The step is the button height plus a gap of 6, as it is for the text-only labels (22 and
      // 28).
      y += (compact ? 70 : 78) + extra;
      if (!entry.command.empty())
        button->setCursor(Qt::PointingHandCursor);
    }
    button->installEventFilter(this);
    connect(button, &QAbstractButton::clicked, this, [this, slot] {
      if (onTool)
        onTool(slot);
    });
    button->show();
    buttons_[static_cast<size_t>(slot)] = button;
  }
  SetContentHeight(y + 6);
}

void CLauncherBtnView::PaintExtra(QPainter &p) {
  // The heading is painted, not a child widget, so ScrollTo does not move it; it is left out as
  // soon as the view is scrolled.
  if (scroll_ != 0 || !heading_)
    return;
  p.setFont(HeadingFont());
  p.setPen(palette().color(QPalette::Active, QPalette::Highlight));
  const auto &name = tables_.categories[static_cast<size_t>(slot_)].name;
  p.drawText(QRect(40, 16, width() - 48, 24), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
             QString::fromStdString(name));
}

// Watches the mouse over the buttons that Fill registered. It returns false on every path, so the
// button still handles the event itself.
bool CLauncherBtnView::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() != QEvent::MouseMove && event->type() != QEvent::Enter)
    return false;
  for (int slot = 0; slot < kMaxLauncherButtons; ++slot) {
    auto *b = buttons_[static_cast<size_t>(slot)];
    if (!b)
      continue;
    if (b == watched && !b->label) {
      if (onHoverTip)
        onHoverTip(QString::fromStdString(tables_.buttons[static_cast<size_t>(slot)].tooltip));
      return false;
    }
    if (b != watched)
      b->SetHover(false);
  }
  // Reached when the mouse is over a label, which has no tip: the empty text clears the one shown
  // before.
  if (onHoverTip)
    onHoverTip(QString());
  return false;
}

void CLauncherBtnView::mouseMoveEvent(QMouseEvent *) {
  for (auto *b : buttons_)
    if (b)
      b->SetHover(false);
  if (onHoverTip)
    onHoverTip(QString());
}
