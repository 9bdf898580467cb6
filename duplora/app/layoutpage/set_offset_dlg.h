// The partition position and size editors (dialog 193, "コピーするパーティションの位置／サイズの
// 設定"): CSetExtendOffsetDlg places an extended container inside its stretch without leaving
// its logical drives, CSetRestoreOffsetDlg places or resizes one partition (its size can be
// locked). Both show the free space before, the size and the free space after in MB with arrows
// and typed values, and a scale drawing whose block is dragged. The numbers live in
// COffsetStretchModel; the dialogs paint it and forward input.
#pragma once

#include <QDialog>
#include <cstdint>

#include "duplora/app/layoutpage/offset_stretch_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

class COffsetDlgBase : public QDialog {
  Q_OBJECT
public:
  ~COffsetDlgBase() override;

  // Inputs, set before the dialog runs.
  OffsetEditorInputs m_Inputs;
  // Outputs, valid after IDOK.
  uint64_t m_Front = 0, m_Size = 0, m_Back = 0;

  // Computes the opening values and fills the boxes and labels.
  void OnInitDialog();
  // Runs the dialog modally: kIdOk or kIdCancel.
  int DoModal();
  // OK: the outputs; the dialog stays open (false) when an MBR target would end beyond 2^32.
  bool OnOK();
  // Revert (1003).
  void OnRevert();
  // One arrow click of box 0 (front), 1 (size) or 2 (back): -1 larger, +1 smaller.
  void OnDeltaPos(int box, int delta);
  // A box lost the focus.
  void OnKillFocus(int box);

  COffsetStretchModel &Model() { return m_Model; }
  QLineEdit *Box(int box) const { return m_Boxes[box]; }
  // The drawing area (client pixels) the block moves in.
  QRect DrawingArea() const;

protected:
  COffsetDlgBase(OffsetEditorKind kind, QWidget *parent);
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

  // Block and marker colours (COLORREF).
  virtual uint32_t BlockColour() const = 0;
  virtual uint32_t MarkerColour() const = 0;

  void refresh();
  void updateCursor(const QPoint &point);

  OffsetEditorKind m_Kind;
  COffsetStretchModel m_Model;
  QLineEdit *m_Boxes[3] = {};
  QLabel *m_Minimum = nullptr; // 1172
  QLabel *m_Maximum = nullptr; // 1173
  QPushButton *m_Revert = nullptr;
  QPushButton *m_Ok = nullptr;
  QPushButton *m_Cancel = nullptr;
  bool m_Initialised = false;
};

class CSetExtendOffsetDlg : public COffsetDlgBase {
  Q_OBJECT
public:
  explicit CSetExtendOffsetDlg(QWidget *parent = nullptr);

protected:
  uint32_t BlockColour() const override { return 0x008000; }
  uint32_t MarkerColour() const override { return 0x004000; }
};

class CSetRestoreOffsetDlg : public COffsetDlgBase {
  Q_OBJECT
public:
  explicit CSetRestoreOffsetDlg(QWidget *parent = nullptr);

protected:
  uint32_t BlockColour() const override { return m_Inputs.fat32 ? 0x808000 : 0xFF00FF; }
  uint32_t MarkerColour() const override { return m_Inputs.fat32 ? 0x404000 : 0xC000C0; }
};
