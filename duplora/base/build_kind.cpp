// Which build of the main program this is. The delivered program is the Windows PE build; the
// Windows build's program defines this constant as 0 and its definition takes the place of this
// weak one. It lives alone in this file so that no code reading it can see the default value
// and fold it in at compile time.
__attribute__((weak)) extern const int g_IsWindowsPE = 1;
