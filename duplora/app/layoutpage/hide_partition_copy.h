// CHidePartitionCopy: the copy wizard's last page. It shows the source disk and the planned
// target disk as two bars, lets the user edit the target layout in the custom and add modes,
// and on its Finish button ("開始(&S)") checks the layout and hands the copy to the copy job.
//
// Everything the page decides lives in CTargetLayoutModel (layout_model.h) and the copy start
// (layout_check.h); the page paints the model and forwards clicks, drags and buttons to it.
#pragma once

#include <QPoint>
#include <string>

#include "duplora/app/layoutpage/layout_model.h"
#include "duplora/app/ui/wizard_page.h"

class CopyRunHost;
class QLabel;
class QPushButton;

struct DiskBarItem;
// The tooltip of one bar segment (its kind, letter, label, size, file system and used space);
// `label` is the volume label of a lettered segment.
std::string BuildSegmentTip(const DiskBarItem &item, const std::string &label);

class CHidePartitionCopy : public CWizardPage {
  Q_OBJECT
public:
  explicit CHidePartitionCopy(QWidget *parent = nullptr);
  ~CHidePartitionCopy() override;

  // ---- The sheet's calls ----
  // Rebuilds the layout when g_RebuildTargetLayout is set (then clears it), sets the texts and
  // control states, and the wizard buttons (state 3; state 5, no Finish, while the planned
  // layout cannot be converted to the target's style).
  int OnSetActive() override;
  long OnWizardBack() override;
  long OnWizardNext() override;
  // The layout check and the copy start; nonzero when the wizard may close.
  int OnWizardFinish() override;

  // ---- Commands (the page's buttons) ----
  void EditSelectedPartition();     // 1140 "位置・サイズを変更(&C)"
  void DeleteSelectedPartition();   // 1141 "削除(&D)"
  void DeleteAllTargetPartitions(); // 1168 "全て削除(&A)"
  void UndoLayoutChanges();         // 1135 "元に戻す(&R)"
  void EditFileExclusion();         // 1142 "ファイルの絞り込み(&E)"
  // A left-button press and release at a point of the page (client coordinates).
  void PressAt(const QPoint &point);
  void ReleaseAt(const QPoint &point);
  // The tooltip text of the segment at a point; empty over no segment.
  std::string TipAt(const QPoint &point) const;

  CTargetLayoutModel &Model() { return m_Model; }
  const CTargetLayoutModel &Model() const { return m_Model; }
  // The run host the copy start hands to the copy job (null: a progress window of its own).
  void SetCopyRunHost(CopyRunHost *host) { m_Host = host; }
  // The bar segment (index in the shown target list, or in the source list) at a point; -1.
  int TargetSegmentAt(const QPoint &point) const;
  int SourceSegmentAt(const QPoint &point) const;

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  bool event(QEvent *event) override;

private:
  void placeControls();
  void updateLayoutControls();
  void showMessage(LayoutMsg id, const std::string &argument = {});
  bool ask(LayoutMsg id);
  void readPlan();

  CTargetLayoutModel m_Model;
  CopyRunHost *m_Host = nullptr;
  int m_DragSource = -1;                    // the source record being dragged (add mode)
  QLabel *m_Title = nullptr;                // 1129
  QLabel *m_Hint = nullptr;                 // 1128
  QLabel *m_Shortage = nullptr;             // 1139
  QLabel *m_ExcludeStatus = nullptr;        // 1167
  QPushButton *m_EditButton = nullptr;      // 1140
  QPushButton *m_DeleteButton = nullptr;    // 1141
  QPushButton *m_ExcludeButton = nullptr;   // 1142
  QPushButton *m_UndoButton = nullptr;      // 1135
  QPushButton *m_DeleteAllButton = nullptr; // 1168
};
