// A tiny Windows PE tree and its boot.wim, captured with wimlib's own program, for the tests
// of the boot image builder.
#pragma once

#include <filesystem>

#include "platform/error.h"

namespace fixture {

// The text of the tree's Windows\System32\startnet.cmd.
inline constexpr const char *kPeStartnet = "wpeinit\r\n";

// Writes a Windows-like tree under `root`: an empty Program Files folder,
// Windows\System32\startnet.cmd, the SYSTEM hive (sample_system_reg), a small SOFTWARE hive and
// a default user hive under Windows\System32\config, and Windows\Boot\PXE with a small boot
// file. With `boot_files` also the boot files a recovery image carries: Windows\Boot\DVD\PCAT
// (BCD, etfsboot.com, bootfix.bin, boot.sdi), Windows\Boot\DVD\EFI (BCD, boot.sdi,
// efisys.bin, efisys_noprompt.bin), Windows\Boot\PCAT\bootmgr, Windows\Boot\EFI (bootmgfw.efi,
// bootmgr.efi) and Windows\Boot\Fonts; the two BCD stores are make_pe_boot_store's. The boot
// programs hold short marker texts. kNotSupported when hivexregedit is missing.
plat::Status make_pe_tree(const std::filesystem::path &root, bool boot_files = false);

// The identity of the Windows PE loader in the boot stores of make_pe_boot_store.
inline constexpr const char *kPeLoaderId = "{7619dcc9-fafe-11d9-b411-000476eba25f}";
inline constexpr const char *kPeRamdiskOptionsId = "{7619dcc8-fafe-11d9-b411-000476eba25f}";

// A boot store as Windows PE media carry it: the boot manager whose default and display order
// name the loader kPeLoaderId, which boots "ramdisk=[boot]\sources\boot.wim" with the RAM disk
// options kPeRamdiskOptionsId (SDI device "boot", path "\boot\boot.sdi"), winpe and detecthal
// on, its path "\windows\system32\boot\winload.<ext>".
plat::Status make_pe_boot_store(const std::filesystem::path &path, const std::string &ext);

// A program folder of the boot-media maker with the files a build puts into the image:
// ToolDeckForPE (ToolDeck.exe), the product folder Vellusk (Vellusk.dll), msxmlreg.cmd,
// winpeshl_Win8_PE40.ini, winpeshl.ini, startnet.cmd (kProductStartnet), WinPEVellusk.jpg and
// winpe.bmp.
inline constexpr const char *kProductStartnet =
    "wpeinit\r\nX:\\Program Files\\Pellucor\\ToolDeck.exe\r\n";
plat::Status make_product_folder(const std::filesystem::path &folder);

// A small boot driver package in `folder`: "rfstor.inf" (one model whose install section copies
// "rfstor.sys" to the drivers folder and adds the boot-start kernel service "rfstor" from it)
// and "rfstor.sys" (kDriverCode).
inline constexpr const char *kDriverCode = "driver code";
plat::Status make_driver_package(const std::filesystem::path &folder);

// Captures `tree` as the bootable image 1 of a new `wim` with wimcapture (XPRESS).
// kNotSupported when wimlib's program is missing.
plat::Status capture_pe_wim(const std::filesystem::path &tree, const std::filesystem::path &wim);

// The parts of an installed assessment and deployment kit (amd64) below `root`, in the kit's
// layout: "Assessment and Deployment Kit\Deployment Tools" (DandISetEnv.bat, amd64\DISM,
// amd64\Oscdimg with etfsboot.com and efisys.bin) and "...\Windows Preinstallation
// Environment" (copype.cmd, amd64\en-us\winpe.wim captured from make_pe_tree, and
// amd64\Media with bootmgr, bootmgr.efi, Boot\boot.sdi, EFI\Boot\bootx64.efi and the boot
// stores Boot\BCD and EFI\Microsoft\Boot\BCD of make_pe_boot_store). The boot files hold
// short marker texts, not working programs. kNotSupported as make_pe_tree and
// capture_pe_wim.
plat::Status make_adk_kit(const std::filesystem::path &root);

// The tools folder of an old automated installation kit (amd64) at `root`: PETools\copype.cmd,
// PETools\amd64 with winpe.wim (captured from make_pe_tree), ISO (bootmgr, boot\boot.sdi and
// the boot stores of make_pe_boot_store) and boot\ (etfsboot.com, efisys.bin), the kit's
// amd64\servicing\dism.exe and lp.cab. Marker texts stand for the programs.
plat::Status make_waik_kit(const std::filesystem::path &root);

} // namespace fixture
