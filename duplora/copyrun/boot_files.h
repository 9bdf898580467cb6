// The boot files of a copy whose partition style changed: the boot manager, its folder, its fonts
// and the rewritten BCD store, copied onto the copy's new boot partition (the EFI system
// partition of a GPT copy, the active partition of an MBR copy).
//
// Files are reached by drive letter through the machine's file-level access; the boot files
// come from the Windows\Boot folder of the source's newest Windows in its boot menu, else of
// the running system.
#pragma once

#include <string>
#include <vector>

#include "duplora/diskmodel/logic_records.h"

// Creates the target's boot partition content: boot manager ("\EFI\Boot\bootx64.efi" on GPT,
// "\bootmgr" on MBR), the boot folder ("\EFI\Microsoft\Boot\" or "\Boot\") with its fonts, and
// the source's BCD store rewritten for the target. A boot partition without a letter is lent
// the letter A: for the call. Answers the BCD rewrite's answer when every step ran; FALSE at the
// first failure (a progress message or a box says which), also when a boot file could not be
// copied.
int CopyDestSysFile(LogicDRIVE *source, LogicDRIVE *targetList);

// The letter of the source Windows to take boot files from: among the partitions that the boot
// menu of the source's boot partition names, the one whose \Windows\Boot folder is newest; 0
// when the source has no boot partition or store, or none of them holds \Windows\Boot.
char FindBootFilesDrive(LogicDRIVE *source);

// Creates every folder along a path ("X:\a\b\"). TRUE when the last folder exists afterwards.
int CreateDirectoryPath(const std::string &path);

// Copies a folder's files and sub-folders into another folder (created as needed), replacing
// files of the same name. Answers the number of files or folders that could not be copied
// (each logged "CopyDirFiles: failed copy from %s to %s."); a source folder that does not
// exist copies nothing and answers 0.
int CopyDirFiles(const std::string &sourceFolder, const std::string &targetFolder);

// Appends the path ("X:\a\b.txt") of every file below a folder, sub-folders first searched in
// the order the volume lists them, to `out`. Links are not followed; a missing folder adds
// nothing. The copy run does not call it.
void ListFolderFiles(const std::string &folder, std::vector<std::string> &out);
