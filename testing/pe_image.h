// A tiny Windows PE tree and its boot.wim, captured with wimlib's own program, for the tests
// of the boot image builder.
#pragma once

#include <filesystem>

#include "platform/error.h"

namespace fixture {

// The text of the tree's Windows\System32\startnet.cmd.
inline constexpr const char *kPeStartnet = "wpeinit\r\n";

// Writes a Windows-like tree under `root`: an empty Program Files folder,
// Windows\System32\startnet.cmd, the SYSTEM hive (sample_system_reg) and a small SOFTWARE hive
// under Windows\System32\config, and Windows\Boot\PXE with a small boot file. kNotSupported
// when hivexregedit is missing.
plat::Status make_pe_tree(const std::filesystem::path &root);

// Captures `tree` as the bootable image 1 of a new `wim` with wimcapture (XPRESS).
// kNotSupported when wimlib's program is missing.
plat::Status capture_pe_wim(const std::filesystem::path &tree, const std::filesystem::path &wim);

// The parts of an installed assessment and deployment kit (amd64) below `root`, in the kit's
// layout: "Assessment and Deployment Kit\Deployment Tools" (DandISetEnv.bat, amd64\DISM,
// amd64\Oscdimg with etfsboot.com and efisys.bin) and "...\Windows Preinstallation
// Environment" (copype.cmd, amd64\en-us\winpe.wim captured from make_pe_tree, and
// amd64\Media with bootmgr, bootmgr.efi, Boot\boot.sdi and EFI\Boot\bootx64.efi). The boot
// files hold short marker texts, not working programs. kNotSupported as make_pe_tree and
// capture_pe_wim.
plat::Status make_adk_kit(const std::filesystem::path &root);

} // namespace fixture
