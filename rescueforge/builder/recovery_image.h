// Finding this computer's recovery image for a build from it: through the boot
// configuration's recovery entry (the image's volume by its GUID path and the image's path on
// it), else by searching every volume's "Recovery" folder. Volumes are named by their GUID
// paths, so a recovery partition without a drive letter is found and read where it is,
// without a letter being given to it.
#pragma once

#include <string>
#include <vector>

namespace rescueforge {

// The volumes of the computer as "\\?\Volume{GUID}\" paths, in the system's order.
void ListVolumeGuidPaths(std::vector<std::string> &volumes);

// The first file named "WINRE.WIM" (compared in upper case) below a listed volume's
// "Recovery" folder, in list order; empty when none.
std::string FindWinreWimOnVolumes(const std::vector<std::string> &volumes);

// The image path of the recovery loader `loader` on its volume (the "device" line of
// "bcdedit /enum <loader> /v", after its "]" and before its ","), kept only when that file is
// present on the recovery volume (GetWinREGuid). 1 with `path` set, else 0.
int GetREPathFromRamDiskDevice(const std::string &loader, int gpt, std::string &path);

// This computer's recovery image as a path the imaging library can open: "\\?\Volume{GUID}"
// with the image's path from the boot configuration, or the volume search's find. A
// configuration whose recovery entry cannot be followed falls back to the volume search too.
// Empty when none is found (`why` says so).
std::string GetCurrentOSWimFilePath(std::string *why = nullptr);

} // namespace rescueforge
