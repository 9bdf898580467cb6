// Independent checks of a customised Windows PE image and of a boot store.
#include "testing/pe_checks.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "testing/disk_image.h"
#include "testing/pe_image.h"

namespace fixture {

namespace {

namespace stdfs = std::filesystem;

// A tool's output; a failed run adds its own problem line.
std::string output_of(const std::vector<std::string> &argv, std::string &problems) {
  auto run = run_tool(argv);
  if (run.status != 0)
    problems += argv[0] + " failed (" + std::to_string(run.status) + "): " + run.output + "\n";
  // The output goes back even after a failed run, so the caller's own checks still run and may add
  // further lines about the same cause.
  return run.output;
}

// A file that cannot be opened reads as an empty string, so a comparison with it fails unless the
// other side is empty too.
std::string read_file(const stdfs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

} // namespace

// Widens each byte with a zero byte, which gives UTF-16LE for ASCII text only. "C:" becomes
// hex(1):43,00,3a,00,00,00, the last two bytes being the terminator.
std::string reg_sz_hex(const std::string &text) {
  std::string out = "hex(1):";
  char buf[8];
  for (char c : text) {
    // The cast keeps a byte above 7f from being sign-extended, which would print more than two
    // digits.
    std::snprintf(buf, sizeof buf, "%02x,00,", static_cast<unsigned char>(c));
    out += buf;
  }
  return out + "00,00";
}

// The paths are searched for as plain substrings of wimdir's listing, so case and forward slashes
// have to match it exactly.
PeImageExpectation modern_pe_expectation() {
  return {{"/Program Files/Pellucor/ToolDeck.exe", "/Program Files/Pellucor/Vellusk/Vellusk.dll",
           "/Windows/System32/WinPEVellusk.jpg", "/Windows/System32/msxmlreg.cmd"},
          "winpeshl_Win8_PE40.ini",
          "%systemroot%\\system32\\WinPEVellusk.jpg"};
}

PeImageExpectation legacy_pe_expectation() {
  return {{"/Program Files/Pellucor/ToolDeck.exe", "/Program Files/Pellucor/Vellusk/Vellusk.dll",
           "/Windows/System32/WINPE.bmp"},
          "winpeshl.ini",
          ""};
}

std::string pe_image_problems(const stdfs::path &wim, const stdfs::path &program_folder,
                              const stdfs::path &scratch, const PeImageExpectation &expected) {
  std::string problems;
  const std::string info = output_of({"wiminfo", wim.string()}, problems);
  if (!contains(info, "Image Count:    1") || !contains(info, "Boot Index:     1"))
    problems += "not one bootable image:\n" + info;
  const std::string files = output_of({"wimdir", wim.string(), "1"}, problems);
  for (const auto &f : expected.files)
    if (!contains(files, f))
      problems += "missing in the image: " + f + "\n";
  const std::string startnet = output_of(
      {"wimextract", wim.string(), "1", "/Windows/System32/startnet.cmd", "--to-stdout"}, problems);
  // Compared byte for byte, line endings included.
  if (startnet != kProductStartnet)
    problems += "startnet.cmd is not the product's: " + startnet + "\n";
  const std::string shell = output_of(
      {"wimextract", wim.string(), "1", "/Windows/System32/winpeshl.ini", "--to-stdout"}, problems);
  if (shell != read_file(program_folder / expected.shellIni))
    problems += "winpeshl.ini is not " + expected.shellIni + "\n";
  if (!expected.wallpaper.empty()) {
    // Only the problem line matters here; the hive itself lands in `scratch` as "default", where
    // the export below opens it.
    output_of({"wimextract", wim.string(), "1", "/Windows/System32/config/default",
               "--dest-dir=" + scratch.string()},
              problems);
    const std::string hive =
        output_of({"hivexregedit", "--export", (scratch / "default").string(), "\\"}, problems);
    // The export gives strings as hex, so the expected text is turned into the same form. For
    // WallpaperStyle its presence is enough, whatever its value.
    if (!contains(hive, "\"Wallpaper\"=" + reg_sz_hex(expected.wallpaper)) ||
        !contains(hive, "\"WallpaperStyle\""))
      problems += "the default hive has no wallpaper " + expected.wallpaper + "\n";
  }
  return problems;
}

std::string pe_store_problems(const stdfs::path &store, const std::string &winload,
                              bool testsigning) {
  std::string problems;
  const std::string text = output_of({"hivexregedit", "--export", store.string(), "\\"}, problems);
  const std::string loader = std::string("\\Objects\\") + kPeLoaderId + "\\Elements\\";
  std::string wim_path;
  // Unlike reg_sz_hex this leaves out the type prefix and the terminator, because the path sits
  // inside a larger binary value: "\s" gives 5c,00,73,00.
  for (char c : std::string("\\sources\\boot.wim")) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x,00", static_cast<unsigned char>(c));
    wim_path += (wim_path.empty() ? "" : ",") + std::string(buf);
  }
  const auto device = text.find(loader + "11000001]");
  if (device == std::string::npos)
    return problems + "the loader has no device element:\n" + text;
  // The element ends where the next key begins. For the last key of the export find gives npos,
  // and substr cuts the huge count down to the end of the text.
  std::string element = text.substr(device, text.find("\n[", device + 1) - device);
  // Joins a value folded over several lines: with the continuation backslashes, newlines and
  // indents gone, the bytes form one comma-separated run that a plain search can match.
  std::erase(element, '\\');
  std::erase(element, '\n');
  std::erase(element, ' ');
  if (!contains(element, wim_path.substr(0, 40)))
    problems += "the loader's device is not \\sources\\boot.wim: " + element + "\n";
  // Key and value are searched as one string, which ties the value to this object's element; the
  // same path under another key does not count.
  if (!contains(text, std::string("\\Objects\\") + kPeRamdiskOptionsId +
                          "\\Elements\\32000004]\n\"Element\"=" + reg_sz_hex("\\boot\\boot.sdi")))
    problems += "the RAM disk options do not name \\boot\\boot.sdi\n";
  if (!winload.empty() && !contains(text, loader + "12000002]\n\"Element\"=" + reg_sz_hex(winload)))
    problems += "the loader's path is not " + winload + "\n";
  // Comparing the two truth values catches both cases, an element that is set but not wanted and
  // one that is wanted but not set. A value starting with 00 counts as off.
  if (contains(text, loader + "16000049]\n\"Element\"=hex(3):01") != testsigning)
    problems += std::string("test signing is ") + (testsigning ? "off" : "on") + "\n";
  return problems;
}

} // namespace fixture
