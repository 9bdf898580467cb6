// Independent checks of a customised Windows PE image and of a media folder's boot store, with
// wimlib's programs (wiminfo, wimdir, wimextract) and hivexregedit. Each answers the problems
// found, one a line; empty when everything holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

// hivexregedit's export form of a REG_SZ value: "hex(1):" and the UTF-16LE bytes of the text
// and its terminator.
std::string reg_sz_hex(const std::string &text);

// What a customised image must hold.
struct PeImageExpectation {
  std::vector<std::string> files; // paths wimdir must list ("/Program Files/...")
  std::string shellIni;           // the program folder's file that became System32\winpeshl.ini
  std::string wallpaper;          // the default hive's Wallpaper text; empty: not looked at
};
// The image of the modern kit and of the recovery image: ToolDeck, the product module, the
// desktop picture, msxmlreg.cmd; winpeshl_Win8_PE40.ini; the picture as wallpaper.
PeImageExpectation modern_pe_expectation();
// The old kits' image: ToolDeck, the product module, WINPE.bmp; winpeshl.ini.
PeImageExpectation legacy_pe_expectation();

// One bootable image (count 1, boot index 1) with the expected files, the product's
// startnet.cmd (kProductStartnet), the program folder's shell ini and the wallpaper value.
// `scratch` receives extracted files.
std::string pe_image_problems(const std::filesystem::path &wim,
                              const std::filesystem::path &program_folder,
                              const std::filesystem::path &scratch,
                              const PeImageExpectation &expected);

// The store boots the image as a RAM disk with boot.sdi: the loader kPeLoaderId's device names
// \sources\boot.wim, the RAM disk options' SDI path is \boot\boot.sdi, the loader's path is
// `winload` (empty: not looked at) and its test-signing element is set exactly when
// `testsigning`.
std::string pe_store_problems(const std::filesystem::path &store, const std::string &winload,
                              bool testsigning);

} // namespace fixture
