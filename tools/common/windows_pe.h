// The Windows PE test that the boot-media maker and the disk tools share.
#pragma once

// TRUE when the system folder's path (under 260 characters) begins with drive X (either case)
// and holds the file "wpeinit.exe", as a Windows PE environment's does.
int IsRunningOnWindowsPE();
