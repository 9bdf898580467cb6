// The two views of the launcher's main window: CCategoryView, the column of category buttons,
// and CLauncherBtnView, the tool buttons of the chosen category. Both scroll vertically when
// their buttons do not fit.
#pragma once

#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>

#include "tools/tooldeck/icon_text_button.h"
#include "tools/tooldeck/launcher_files.h"

class QScrollBar;

// Width of the category column.
inline constexpr int kCategoryViewWidth = 224;
// Child id of both views.
inline constexpr int kLauncherViewId = 0xE900;

// What both views share: the background, a vertical scroll bar, the wheel and the hand cursor.
class CLauncherScrollView : public QWidget {
  Q_OBJECT
public:
  explicit CLauncherScrollView(QWidget *parent);
  // Sets the content height; a scroll bar appears when it exceeds the view.
  void SetContentHeight(int height);
  int contentHeight() const { return content_; }
  int scrollPosition() const { return scroll_; }
  bool HasScrollBar() const;
  // Moves the content to `position` (clamped), shifting every child button.
  void ScrollTo(int position);

protected:
  void paintEvent(QPaintEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void enterEvent(QEnterEvent *event) override;
  virtual void PaintExtra(QPainter &) {}
  QScrollBar *bar_ = nullptr;
  int content_ = 0;
  int scroll_ = 0;
};

class CCategoryView : public CLauncherScrollView {
  Q_OBJECT
public:
  CCategoryView(QWidget *parent, LauncherTables &tables, std::filesystem::path programFolder);
  // Creates the category buttons of the defined slots; command ids 4000 + slot.
  void Fill();
  // Marks the button of `slot` as the chosen one.
  void Select(int slot);
  // Lays the buttons out again for the view's height (after a size change).
  void Relayout();
  CIconTextButton *button(int slot) const { return buttons_[static_cast<size_t>(slot)]; }
  std::function<void(int slot)> onCategory;

private:
  LauncherTables &tables_;
  std::filesystem::path programFolder_;
  std::array<CIconTextButton *, kMaxLauncherCategories> buttons_{};
};

class CLauncherBtnView : public CLauncherScrollView {
  Q_OBJECT
public:
  CLauncherBtnView(QWidget *parent, LauncherTables &tables, std::filesystem::path programFolder,
                   int categorySlot);
  // Creates the tool buttons of category number `number` (slot + 1).
  void Fill(int number);
  CIconTextButton *button(int slot) const { return buttons_[static_cast<size_t>(slot)]; }
  int categorySlot() const { return slot_; }
  bool headingShown() const { return heading_; }
  std::function<void(int slot)> onTool;
  // Called with the tooltip text of the tool under the mouse ("" when none).
  std::function<void(const QString &)> onHoverTip;

protected:
  void PaintExtra(QPainter &p) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;

private:
  LauncherTables &tables_;
  std::filesystem::path programFolder_;
  int slot_;
  bool heading_;
  std::array<CIconTextButton *, kMaxLauncherButtons> buttons_{};
};

// Sets a button's pictures and sound from a launcher entry's values (relative to the program
// folder).
void ApplyButtonPictures(CIconTextButton &button, const std::filesystem::path &programFolder,
                         const std::string &image, const std::string &pressedImage,
                         const std::string &wave, SizePair size);
