// Shutting the computer down or restarting it after a copy, and switching it off through the
// virtual disk driver.
//
// Both go through the platform's power layer: a test machine only records the request in its
// power.log, the host asks systemd.
#pragma once

// Text of string 151: the computer could not be switched off by the program.
extern const char *const kPowerOffFailedText;

// Shuts the computer down (shutDown nonzero) or restarts it (0), as the running build allows:
// the Windows PE build through its environment's utility (RunWpeutil), the Windows build with
// the shutdown privilege and a forced exit. Returns at once; a request that fails leaves the
// program running and is written only to the debug output (stderr), never to the user or log.
void ShutdownSystem(int shutDown);

// The Windows PE branch: asks for "wpeutil.exe Shutdown" (shutDown nonzero) or
// "wpeutil.exe Reboot" from the environment's system folder.
void RunWpeutil(int shutDown);

// The Windows-build branch alone, always a shutdown: privilege, then a forced shutdown.
void ForceShutdown();

// Sends the power-off request (0xEA602804) to the device "\\?\ZelkDiskW". When the device does
// not open or the request fails, tells the user (string 151).
void PowerOffMachine();
