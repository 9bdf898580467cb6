// Inspection of the USB disk chosen as the target before a build: a USB hard disk must be
// empty or carry a boot medium made by this program (whose boot partition is then rewritten
// and whose data partition stays); a USB memory with such a medium is updated in place. A
// medium is recognised by a "ZELKPETOOL" volume holding sources\boot.wim. What the program
// finds out before the user accepts the disk, it reads without changing the disk; the hidden
// boot partition is made visible only once the user has accepted it, and is hidden again with
// its own attributes when it does not qualify.
#pragma once

// TRUE when a build may start on the USB hard disk; *bootLetter the boot drive to reuse, or 0
// when the disk is to be partitioned anew (0 on every FALSE).
int CheckUsbHardDisk(int disk, char *bootLetter);

// The boot drive of an earlier medium on the USB memory (the user has accepted the memory as
// the target), or 0 when it is to be made anew.
void CheckUsbMemory(int disk, char *bootLetter);

// Gives the letterless "ZELKPETOOL" volume of the disk the first free letter.
int SetLetterToZelkPEToolDrive(int disk);

// TRUE when a "ZELKPETOOL" volume of the disk holds "BOOT.WIM" in its "sources" folder; looks
// without giving the volume a letter.
int HasZelkPEToolBootWim(int disk);

// Whether the disk that holds the running system has a GPT.
bool SystemDiskIsGpt();
