// System, kit and version queries of the boot-media maker: the installed Windows PE add-on,
// file version texts, version parsing and volume labels. The installed kit itself is found by
// the boot image builder (rescueforge/builder/kit_discovery.h).
#pragma once

#include <string>

// Searches the Uninstall lists (the WOW6432Node one first) for the Windows PE add-on: TRUE with
// its "DisplayVersion" in `version`; FALSE when none.
int GetInstalledWinPEAddonVersion(std::string &version);

// The fixed file version of a program file (a builder path: host or lettered Windows path) as
// "major.minor.build.revision"; FALSE when it has no version resource or cannot be read.
int GetFileVersionText(const std::string &path, std::string &text);

// Splits "10.1.19041.1" at the points; stops at the first missing part, leaving the outputs
// after it as they were.
void ParseVersionText(const std::string &text, int *major, int *minor, int *build, int *revision);

// The label of a lettered volume, empty when it cannot be read.
std::string GetVolumeLabel(char letter);
