// The program's user-interface font g_UiFont, the mapping of the system's Japanese font names
// onto the fonts installed here, and the helpers that give dialogs their fonts.
#pragma once

class QFont;
class QWidget;

// The program-wide user-interface font; null until CreateUiFont (start-up) made it.
extern QFont *g_UiFont;

// Makes g_UiFont: "MS UI Gothic", ScaleByDpi(16) pixels high, normal weight. Replaces a font
// made before.
void CreateUiFont();
// Deletes g_UiFont (the program's end).
void DeleteUiFont();

// Maps the font names the windows ask for ("MS UI Gothic", "ＭＳ Ｐゴシック", "ＭＳ ゴシック",
// "MS PGothic", "MS Gothic", "Meiryo", "Meiryo UI") onto the installed Japanese fonts (IPA or
// Noto CJK), so their texts render. Called once by InitUserInterface.
void InstallFontSubstitutions();

// Child enumeration step: gives `child` g_UiFont (when it exists) unless it is a picture
// control (a QLabel showing a pixmap). `parent` is not used. Always 1 (go on).
int SetChildFontProc(QWidget *child, QWidget *parent);
// Runs SetChildFontProc over every descendant of `parent`.
void ApplyUiFontToChildren(QWidget *parent);

// Property-sheet callback of the wizard. Message kSheetPreCreate: gives the sheet's own
// font "MS UI Gothic" at 12 points. Always 0.
inline constexpr unsigned kSheetPreCreate = 2;
int WizardPropSheetCallback(QWidget *sheet, unsigned message);
