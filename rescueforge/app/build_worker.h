// The build worker's run: the boot image from the boot image builder's pipeline (or, for an
// existing ISO file, that file), then the output to the chosen target (an ISO file, a USB disk
// or a disc), the end message and the end notice to the page.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rescueforge/app/main_sheet.h"

// A finished boot image: its media folder and the El Torito boot files of an ISO image.
struct MediaSource {
  std::string mediaFolder;
  std::string biosBootFile; // empty: no BIOS entry
  std::string uefiBootFile; // empty: no UEFI entry
  std::string volumeLabel;
  // Steps the build could not do on this system: the end message lists them.
  std::vector<std::string> warnings;
  // Removes what the build left behind the media folder, once the output is written.
  std::function<void()> release;
  // A boot image made by an earlier build that the user chose to write to the disc as it is
  // (nothing was built then).
  std::string existingIso;
};

// Makes the boot image of the job's method (the boot image builder's pipeline); 1 when
// `media` is filled. Without one, only the existing-ISO method can build.
using ImagePipeline = std::function<int(CMainSheet &job, MediaSource &media)>;
void SetImagePipeline(ImagePipeline pipeline);

// The end message of a build that could not do every step here: the completion text and the
// steps, one a line.
std::string WarningSummary(const std::vector<std::string> &warnings);

// Makes an ISO image of the media folder with its boot files at `iso`; false (logged) when it
// cannot.
bool MakeIsoOfMedia(const MediaSource &media, const std::string &iso);

// Writes the boot image to the job's target. 1 on success.
int WriteMediaOutput(CMainSheet &job, const MediaSource &media);

// The whole build, run on the worker thread: every end sets `finished`, shows the end message
// on this thread and calls `workEnd` (which hands the end to the page's thread). The result.
int RunBootMediaBuild(CMainSheet &job, const std::function<void()> &workEnd);

// The folder a build unpacks into: the work folder when there is one, else beside the program.
std::string WorkRoot(const CMainSheet &job);

// The last stage of a kit build, also run after a stopped build: the boot image builder's
// uninstallation of what the build installed. Without one nothing is uninstalled.
void SetKitUninstaller(std::function<void()> uninstaller);

// The clean-up after a stopped build, run only once the worker has ended: the work folders go
// and the kit's uninstallation runs.
void CleanUpBuild(CMainSheet &job);

// The folder the kit is downloaded into, with a trailing separator: "WAIK" in the work folder
// when there is one, else "ZelkPETemp" in the temporary folder with UseTempFolder, else the
// program folder. The page looks for a downloaded kit where the build will put it.
std::string DownloadFolder(const CMainSheet &job);

// Deletes the build's folders ("ISO" and "WAIK" of the work root, "ZelkPETemp" in the temporary
// folder with UseTempFolder). Never called while the worker runs.
void RemoveWorkFolders(const CMainSheet &job);
