// The boot set-up's end-to-end rows of this program run the Windows build's branches.
extern const int g_IsWindowsPE = 0;
