// The program's image pipeline: the work folders, the deployment kit's acquisition (an
// installed kit, or the download and installation with the digests the settings hold), the boot
// image builder's build from the kit or from this computer's recovery image, and the kit's
// uninstallation as the last stage; and the recovery-environment mode's functions over the
// builder's recovery side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rescueforge/app/build_worker.h"
#include "rescueforge/app/rescueforge_app.h"
#include "rescueforge/builder/kit_install.h"
#include "rescueforge/builder/recovery_boot.h"

// What the pipeline needs of the windows and the network: the download runner runs the
// download window and `showLicence` the old kits' licence window (true when agreed); both are
// called on the build worker, and the program hands the call to the window thread and waits.
// `connected` says whether an address's server can be reached (empty: not asked).
struct PipelineServices {
  rescueforge::DownloadRunner download;
  std::function<bool(const std::string &licence)> showLicence;
  std::function<bool(const std::string &url)> connected;
};

// What the kit steps read: the settings' kit generation, download addresses and digests,
// requested versions and licence option, and the windows of `services`.
rescueforge::KitInstallContext MakeKitContext(const PipelineServices &services);

// The build proper on the worker: the work folders and the ISO path, the kit's acquisition
// for the kit method, then the builder's build. 1 with `media` filled (its release removes the
// builder's work folder once the output is written); 0 when a step failed (its message posted
// as a step text).
int MakeISOWorking(CMainSheet &job, MediaSource &media, const PipelineServices &services);

// The last stage of a kit build: with the keep-kit option only a note; otherwise the kit and
// the add-on installers this run installed are run with their uninstall switches.
void UninstallAdk();

// Sets the build worker's image pipeline to MakeISOWorking and its kit uninstaller to
// UninstallAdk.
void InstallImagePipeline(PipelineServices services);

// Whether the recovery environment of this computer is there: its image (as the builder finds
// it, GetCurrentOSWimFilePath) and the "boot.sdi" beside it.
bool IsExistWinRE();

// The size a recovery-image build needs: the recovery image, the "ToolDeckForPE" folder and
// the product's module folder of `sourceFolder`, and 150 MiB. -1 after its error message when
// one of them is missing or empty.
int64_t EstimateReImageSize(const std::string &sourceFolder);

// What the recovery-environment mode reads once and its window works on: the record of an
// earlier set-up and the mode's settings files.
struct RecoveryModeState {
  rescueforge::RecoveryRecord record;
  rescueforge::RecoverySettings settings;
};

// The recovery-environment mode's functions over `state` (the mode's settings files beside
// `programFolder`). The window's hook is left to the caller, which owns the windows.
RecoveryHooks MakeRecoveryHooks(const std::string &programFolder,
                                std::shared_ptr<RecoveryModeState> state);
