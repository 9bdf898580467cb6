// Reading an ISO image in place (libisofs): whether it can boot, and its files copied out.
#pragma once

#include <string>

// TRUE when the image's root holds a file named "BOOTMGR" (any case).
int IsBootableIsoFile(const std::string &isoPath);

// Copies every file and folder of the image into `folder` (created), stopping at a cancel
// request. Answers whether everything was copied.
bool ExtractIsoFiles(const std::string &isoPath, const std::string &folder);
