// CDiskView: the base of the first page's two disk lists. It owns the fonts, pens and pictures
// and draws one disk as a card: a band across the view with the disk's number, its drive
// letters (or "エラーあり"), model, size, used space and bus, a picture of the kind of disk and
// a check box picture. The derived lists (CSourceView, CTargetView) keep the disks, the
// selection and the scroll position and draw their visible cards through the two card
// functions; the base itself draws only its grey background.
//
// What a card shows is worked out without drawing (DescribeDiskCard); the card functions only
// paint that description. Every card call looks the disk up in the disk model again.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QPen>
#include <QPixmap>
#include <cstdint>
#include <optional>
#include <string>

class QPainter;

// Height of one card at 96 dots per inch.
inline constexpr int kDiskCardHeight = 132;

// What one card shows.
struct DiskCardLook {
  int iconIndex = 0;  // 0..6, see GetDiskIconIndex
  std::string title;  // "ディスク %d", bold
  std::string status; // " (C:, D:)" in blue, "エラーあり" in red, or empty
  bool statusIsError = false;
  std::string model; // "型番 ： %s"
  std::string size;  // "ディスクサイズ ： %s"
  std::string used;  // "使用領域 ： %s"
  std::string bus;   // "インターフェース ： %s"
};

class CDiskView : public QAbstractScrollArea {
  Q_OBJECT
public:
  explicit CDiskView(QWidget *parent = nullptr);
  ~CDiskView() override;

  // The card of `disk` (its size in bytes given); nothing when the disk model does not know
  // the disk.
  static std::optional<DiskCardLook> DescribeDiskCard(int disk, uint64_t diskBytes);
  // The letters A-Z or a-z of the disk's partitions in list order: "C:", then ", D:" and so
  // on up to maxLetters, then " ..." when there are more. Empty for an unknown disk.
  static std::string FormatDriveLetterList(int disk, int maxLetters);
  // Picture of the kind of disk: 0 unknown disk or bus; 6 SSD; SCSI, IEEE 1394, SSA, Fibre
  // Channel and SAS 1; ATAPI and ATA 2; SATA 3; NVMe 4; USB 5; RAID 3 when the bus text names
  // Serial ATA, else 1.
  static int GetDiskIconIndex(int disk);

  // Paints one card at `top` (viewport coordinates) across the viewport's width.
  void DrawDiskCard(QPainter &dc, int top, int disk, uint64_t diskBytes);
  void DrawSelectedDiskCard(QPainter &dc, int top, int disk, uint64_t diskBytes);

  // Card height in pixels.
  int CardHeight() const;
  int m_CardHeight = kDiskCardHeight;

protected:
  // The derived lists draw their cards here; the base draws nothing.
  virtual void OnDraw(QPainter &dc);
  void paintEvent(QPaintEvent *event) override;

private:
  void DrawCard(QPainter &dc, int top, int disk, uint64_t diskBytes, bool selected);

  QFont m_NormalFont;
  QFont m_BoldFont;
  QPen m_DarkPen;
  QPen m_LightPen;
  QPixmap m_DiskIcons[7];
  QPixmap m_TickedBox;
  QPixmap m_EmptyBox;
};
