// The boot image build proper: a Windows PE media folder with the suite's programs and
// settings, from the installed deployment kit (copype, mount, customisation, test signing,
// commit; generations below 40 with the old kits' layout and tools, the media folder being
// the work folder's ISO), or from this computer's recovery image (apply, customisation, boot
// files, capture).
// The caller (the boot-media maker's worker) hands the media folder to the ISO, USB or disc
// output and removes the work folder afterwards.
//
// Every tool's exit code and expected output is checked after its step. A failed step that
// leaves the image unusable ends the build failed: the mounted image is unmounted with its
// changes discarded and the work folder removed, and nothing half-customised is committed. A
// step that cannot be done here (servicing packages, languages, batch files of the product)
// is listed as a warning; a build with warnings is reported with their summary, never as
// plainly done. Nothing restarts the computer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rescueforge/builder/recovery_boot.h"

namespace rescueforge {

// The product settings the build reads (the product ini's [Setting] and the page's choices).
struct PeBuildSettings {
  std::string jpegFile = "WinPEVellusk.jpg";
  std::string bitmapFile = "WINPE.bmp"; // the old kits' background picture
  std::string resourceDir = "Vellusk";
  bool useRawGate = false;
  bool additionalReg = false;
  bool preInstallDriver = false;
  bool removeOtherLang = false;
  bool testSigning = false;
  bool enableSmb1 = false;
  int kitGeneration = 115;
  bool buildWithInstalledKit = false;
  // Kits may be downloaded; without it the old kits' build needs no download address.
  bool enableDownload = true;
};

// Creation methods of the main page.
inline constexpr int kMethodRecovery = 0;
inline constexpr int kMethodKit = 1;

struct PeBuildRequest {
  int method = kMethodKit;
  std::string kitRoot; // the kit's installation folder (kit method)
  // The folder the kit's downloads went to, where the Windows 8.1 update cabinets of a
  // generation-50 kit are taken out; they are looked for in the program folder first, then
  // here. Empty: the program folder only.
  std::string downloadFolder;
  std::string arch = "amd64";
  std::string programFolder; // holds ToolDeckForPE, the product folder and the shell files
  std::vector<std::string> drivers;
  std::string kitAddress;    // the kit's download address from the settings (kit method)
  std::string recoveryImage; // recovery method: the image to use; empty: found on the volumes
  PeBuildSettings settings;
  // Recovery method with the product option AddBootHbi: makes an ISO image of the media folder
  // with the given El Torito boot files (an empty one has no entry) at `iso`; the build keeps
  // it in the media folder as "BootImage/boot.hbi", so the medium carries a copy of itself.
  // Empty: no such copy.
  std::function<bool(const std::string &mediaFolder, const std::string &biosBootFile,
                     const std::string &uefiBootFile, const std::string &iso)>
      makeBootImage;
};

// What a build reports, on its own thread: step texts and stage positions (the stage message
// numbers of the progress window: 2027 customisation, 2028 media).
struct BuildChannel {
  std::function<void(const std::string &)> step;
  std::function<void(int stage, int position)> stage;
};

struct PeBuildResult {
  std::string containerFolder; // the root-only folder holding the work folder (host path)
  std::string workFolder;      // Wk (host path)
  std::string mediaFolder;     // Wk/media, the tree of the boot medium
  std::string biosBootFile;    // El Torito images for an ISO of the media folder
  std::string uefiBootFile;
  std::string recoveryImage;         // recovery method: the image that was used
  std::vector<std::string> warnings; // steps that could not be done here, by name
  std::string failure;               // why the build failed
};

// Builds the media folder. 1 when the media folder is complete (check `warnings`), 0 when a
// step failed (`failure` says which; the work folder is already removed then).
int BuildPeMedia(const PeBuildRequest &request, PeBuildResult &result, const BuildChannel &channel);

// The recovery-environment mode's build: this computer's recovery image and its boot.sdi
// (found below a lettered volume's "Recovery\WindowsRE") copied to "%c:\ZelkRecovery", the
// copy mounted, given the suite's programs and settings, registered as a RAM-disk boot entry
// (SetWinREBootOrder with the drive `letter`), committed and recorded. The channel's stage
// calls carry the progress percentage with stage 0. A failed step ends the build with its
// message; the image is then unmounted with its changes discarded, so no half-customised image
// is kept, and the record is not written.
struct WinREBuildRequest {
  std::string programFolder;
  std::vector<std::string> drivers;
  PeBuildSettings settings;
  std::string alternativeShl = "winreshl.ini";
  int onceOnly = 1;
  int timeout = 0; // multi-boot: the boot menu's timeout to set when above 0
  std::string productName;
  char letter = 0; // the system drive
};
int WinREMaker(const WinREBuildRequest &request, RecoveryRecord &record, PeBuildResult &result,
               const BuildChannel &channel);

// Takes ownership of what the image left in the work folder and deletes the work folder and
// its container. Links are never followed.
void RemovePeWork(PeBuildResult &result);

// The Windows folder's "Temp" folder of the machine, created when missing, as a host path with
// a trailing '/'; empty when the machine has no Windows folder.
std::string GetWindowsTempFolder();

// The 35 language folders RemoveOtherLang deletes from the media tree (ja-jp and en-us stay).
extern const std::vector<std::string> kOtherLanguages;

} // namespace rescueforge
