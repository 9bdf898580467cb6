// Makes this test program the Windows build of the main program.
extern const int g_IsWindowsPE;
extern const int g_IsWindowsPE = 0;
