// This program is the Windows build of the main program.
extern const int g_IsWindowsPE = 0;
