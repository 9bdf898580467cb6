// A tiny Windows PE tree and its boot.wim, captured with wimlib's own program.
#include "testing/pe_image.h"

#include <fstream>

#include "testing/disk_image.h"
#include "testing/hive_writer.h"

namespace fixture {

namespace {

namespace stdfs = std::filesystem;

plat::Status write_text(const stdfs::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out)
    return plat::fail(plat::kWriteFault, file.string());
  return {};
}

std::string sample_software_reg() {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
         "\"ProductName\"=\"Windows PE\"\r\n"
         "\"CurrentBuild\"=\"22621\"\r\n";
}

} // namespace

plat::Status make_pe_tree(const stdfs::path &root) {
  if (!have_tool("hivexregedit"))
    return plat::fail(plat::kNotSupported, "hivexregedit");
  const stdfs::path system32 = root / "Windows" / "System32";
  std::error_code ec;
  stdfs::create_directories(system32 / "config", ec);
  stdfs::create_directories(root / "Windows" / "Boot" / "PXE", ec);
  stdfs::create_directories(root / "Program Files", ec);
  if (ec)
    return plat::fail(plat::kWriteFault, root.string());
  if (auto s = write_text(system32 / "startnet.cmd", kPeStartnet); !s)
    return s;
  if (auto s = write_text(root / "Windows" / "Boot" / "PXE" / "bootmgr.exe", "pe boot file\n"); !s)
    return s;
  if (auto s = make_hive(system32 / "config" / "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
                         sample_system_reg("MINWINPC"));
      !s)
    return s;
  return make_hive(system32 / "config" / "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
                   sample_software_reg());
}

plat::Status capture_pe_wim(const stdfs::path &tree, const stdfs::path &wim) {
  if (!have_tool("wimcapture"))
    return plat::fail(plat::kNotSupported, "wimcapture");
  auto run = run_tool({"wimcapture", tree.string(), wim.string(), "Microsoft Windows PE (amd64)",
                       "--boot", "--compress=XPRESS"});
  if (run.status != 0)
    return plat::fail(plat::kGenFailure, "wimcapture: " + run.output);
  return {};
}

plat::Status make_adk_kit(const stdfs::path &root) {
  const stdfs::path adk = root / "Assessment and Deployment Kit";
  const stdfs::path tools = adk / "Deployment Tools";
  const stdfs::path pe = adk / "Windows Preinstallation Environment";
  std::error_code ec;
  for (const auto &dir :
       {tools / "amd64" / "DISM", tools / "amd64" / "Oscdimg", pe / "amd64" / "en-us",
        pe / "amd64" / "Media" / "Boot", pe / "amd64" / "Media" / "EFI" / "Boot", root / "pe-tree"})
    stdfs::create_directories(dir, ec);
  if (ec)
    return plat::fail(plat::kWriteFault, root.string());
  const std::pair<stdfs::path, const char *> files[] = {
      {tools / "DandISetEnv.bat", "@echo off\r\n"},
      {tools / "amd64" / "DISM" / "Dism.exe", "dism\n"},
      {tools / "amd64" / "Oscdimg" / "oscdimg.exe", "oscdimg\n"},
      {tools / "amd64" / "Oscdimg" / "etfsboot.com", "etfsboot\n"},
      {tools / "amd64" / "Oscdimg" / "efisys.bin", "efisys\n"},
      {pe / "copype.cmd", "@echo off\r\n"},
      {pe / "amd64" / "Media" / "bootmgr", "bootmgr\n"},
      {pe / "amd64" / "Media" / "bootmgr.efi", "bootmgr.efi\n"},
      {pe / "amd64" / "Media" / "Boot" / "boot.sdi", "boot.sdi\n"},
      {pe / "amd64" / "Media" / "EFI" / "Boot" / "bootx64.efi", "bootx64.efi\n"},
  };
  for (const auto &[file, text] : files) {
    if (auto s = write_text(file, text); !s)
      return s;
  }
  if (auto s = make_pe_tree(root / "pe-tree"); !s)
    return s;
  auto s = capture_pe_wim(root / "pe-tree", pe / "amd64" / "en-us" / "winpe.wim");
  stdfs::remove_all(root / "pe-tree", ec);
  return s;
}

} // namespace fixture
