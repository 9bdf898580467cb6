// The build job: what the sheet of the boot-media maker holds for the build worker (target,
// USB layout, kit state, driver list, the finished flag) and the record of the user's choices
// that the worker reads (method, options, ISO files, product label).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/letters.h"

// The creation methods of the main page.
inline constexpr int kMethodRecovery = 0;
inline constexpr int kMethodKit = 1;
inline constexpr int kMethodExistingIso = 2;

// The choices the build reads (the never-shown copy of the main page).
struct MainPageRecord {
  int method = kMethodKit;
  int enableSmb1 = 0;
  int keepKit = 0;
  std::string kitRoot; // the installed kit's root; with isoOutput, the chosen ISO file
  int isoOutput = 0;   // the build writes an ISO file the user chose
  int useExistingIso = 0;
  std::string existingIsoCopy;
  std::string productLabel; // "製品名: " and the product, or empty
};

// The process-wide record.
MainPageRecord &GetMainPage();

struct CMainSheet {
  std::string isoFilePath;  // "<program folder>/RescueForge.iso"
  std::string launcherPath; // "<program folder>/ToolDeckForPE.exe"
  std::string sourceFolder;
  std::string targetRoot; // "E:\" of an optical drive, else empty
  std::string programFolder;
  std::string workFolder; // empty, or "RescueForge" on the fixed drive with the most room
  std::vector<std::string> driverInfFiles;
  int usbDiskNumber = -1;
  char usbBootLetter = 0;
  int usbLayout = 0; // 0 none or USB hard disk, 1 one partition, 2 boot and data partition
  int isUsbHardDisk = 0;
  int kitInstalled = 0;
  int kitDownloadState = 0;
  std::atomic<int> finished{0};
  int opticalOutput = 0;
  // The USB disk as the user chose it (number, model, serial, size), checked again before the
  // disk is changed.
  std::string usbModel, usbSerial;
  unsigned long long usbSize = 0;

  // Fills the paths from the program folder: isoFilePath, launcherPath, sourceFolder.
  void Initialise(const std::string &folder);
};

// The work folder of a build that must not work beside the program: "RescueForge" at the root
// of the fixed drive with the most free space (created); empty when there is none.
std::string MakeWorkFolderOnMostFreeDrive();

// The drive type of the lettered volume whose served folder holds `folder` (a host path; the
// innermost one when several do). A folder on no lettered volume is on the machine's own file
// systems and counts as fixed.
plat::letters::DriveType DriveTypeOfFolder(const std::string &folder);

// Whether the build works in a folder on a fixed drive of its own rather than beside the
// program: when asked to, or when the program runs from a drive that is not fixed (a USB
// medium, a disc, a network drive), where it cannot or should not write.
bool WorksOnAnotherDrive(bool useTempForce, plat::letters::DriveType programDrive);
