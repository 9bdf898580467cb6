// The program's pictures by resource id, drawn by the program itself (no picture files):
// backgrounds, banners and icons of the main program's windows.
//
// Known bitmaps: 254 (the USB-mode background), 294/295 (first page's banner, normal and
// double size), 296/297 (option page's banner), 298/299 (the progress window's background,
// normal and double size: 800 x 560 and 1600 x 1120). Icons: 128 (the program), 151 (the disk
// check prompt's warning).
#pragma once

class QIcon;
class QPixmap;

// The bitmap of `id` (low 16 bits); a null pixmap for an id the program does not have.
QPixmap LoadBitmapResource(unsigned id);
// The icon of `id`; a null icon for an unknown id.
QIcon LoadIconResource(unsigned id);
