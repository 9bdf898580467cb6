// The repair wizard's pictures by resource id, drawn by the program itself (no picture files):
// 144, the pages' banner (610 x 420, 24 bits per pixel).
#pragma once

class QPixmap;

inline constexpr unsigned kBannerBitmap = 144;

// The bitmap of `id` (low 16 bits); a null pixmap for an id the program does not have.
QPixmap LoadBootMenderBitmap(unsigned id);
