// The pictures of the disk cards and bars, drawn by the program (no picture files): the seven
// disk-kind icons of the cards (64 x 64), the ticked and empty check boxes (32 x 32), and the
// selection marks of the bar boxes (13 x 13).
//
// Icons: 284 unknown disk, 280 SCSI/SAS, 279 ATA, 282 Serial ATA, 281 NVMe, 285 USB, 283 SSD;
// 133 ticked box, 148 empty box. Bitmaps: 248 the mark of a selected box, 249 the same on a
// greyed box.
#pragma once

class QPixmap;

// The icon `id` at its own size; a null pixmap for an id the cards do not use.
QPixmap LoadDiskViewIcon(unsigned id);
// The bitmap `id` (248, 249); a null pixmap for another id.
QPixmap LoadDiskViewBitmap(unsigned id);
