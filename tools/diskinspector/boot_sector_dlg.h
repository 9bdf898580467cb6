// CBootSectorDlg: the boot sector view (dialog 151), the decoded fields of one partition's
// boot sector in 28 label and value rows, 1 to 14 on the left and 15 to 28 on the right.
#pragma once

#include <QDialog>
#include <array>
#include <cstdint>

#include "tools/diskinspector/boot_sector_view.h"

class QLabel;
class QLineEdit;

class CBootSectorDlg : public QDialog {
  Q_OBJECT
public:
  // The view reads the sector when it is made; it never writes the disk.
  CBootSectorDlg(int diskNumber, uint64_t startSector, uint32_t bytesPerSector,
                 QWidget *parent = nullptr);

  const BootSectorPage &page() const { return page_; }
  // Puts a page into the controls (the dialog's initialisation does it with the sector read).
  void ShowPage(const BootSectorPage &page);

private:
  BootSectorPage page_;
  std::array<QLabel *, kBootSectorRows> labels_{};
  std::array<QLineEdit *, kBootSectorRows> values_{};
};
