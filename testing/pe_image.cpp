// A tiny Windows PE tree and its boot.wim, captured with wimlib's own program.
#include "testing/pe_image.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/guid.h"

#include "testing/disk_image.h"
#include "testing/hive_writer.h"

namespace fixture {

namespace {

namespace stdfs = std::filesystem;

// Builds miniature Windows PE trees, deployment kits, driver packages and boot stores for tests.
// Most files hold a short marker text, while the registry hives and the WIM are made with the hive
// writer and wimcapture so that other tools can read them. A kit builder lays out its folders and
// files, makes one boot store for BIOS and one for UEFI, then builds a temporary PE tree, captures
// it as winpe.wim and removes it. The first failure reported ends a builder, and the files written
// before it stay on disk.
plat::Status write_text(const stdfs::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at that point still shows in the test
  // below, as does a file that could not be opened.
  out.close();
  if (!out)
    return plat::fail(plat::kWriteFault, file.string());
  return {};
}

// A device element: 16 bytes of options identity, then the descriptor.
std::string hex3(const std::vector<uint8_t> &bytes) {
  std::string out = "hex(3):";
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    // The comma goes before each byte but the first, so 05 and 00 give hex(3):05,00 with no comma
    // at the end.
    out += (i ? "," : "") + std::string(buf);
  }
  return out;
}

// `text` must be a GUID that parses, since the result is dereferenced at once; the callers here
// pass fixed ids.
std::vector<uint8_t> guid_le(const std::string &text) {
  auto g = plat::parse_guid(text);
  return std::vector<uint8_t>(g->bytes.begin(), g->bytes.end());
}

// "boot": the device the boot manager was started from (descriptor type 5).
std::vector<uint8_t> boot_device() {
  // 88 bytes are the 16 of the options identity, left zero because there are no options, and a
  // descriptor of 72. The descriptor's type is at offset 16 and its length, 0x48 = 72, at offset
  // 24.
  std::vector<uint8_t> d(88, 0);
  d[16] = 5;
  d[24] = 0x48;
  return d;
}

// "ramdisk=[boot]\sources\boot.wim,{options}": a RAM disk (type 3) nesting the boot device.
std::vector<uint8_t> ramdisk_on_boot(const std::string &path, const std::string &options) {
  // The fixed part is 16 bytes of identity, 52 of the RAM disk descriptor and the 72 of the nested
  // boot device: 16 + 52 + 72 = 140. The path is appended right behind it.
  std::vector<uint8_t> d(140, 0);
  const auto o = guid_le(options);
  std::copy(o.begin(), o.end(), d.begin());
  d[16] = 3;
  // The nested descriptor begins at 68 and repeats the layout of boot_device without the identity,
  // so its length field is again 8 bytes in, at 76.
  d[68] = 5;
  d[76] = 0x48;
  // The path is stored as UTF-16LE by adding a zero byte to each character, which holds for ASCII
  // paths; a two-byte terminator follows.
  for (char c : path) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  d.push_back(0);
  d.push_back(0);
  // Can be worked out only once the path is in place, and leaves out the identity.
  // "\sources\boot.wim" has 17 characters, so 36 bytes with the terminator: 140 + 36 - 16 = 160,
  // stored as a0 00. Two bytes are written, so the descriptor must stay below 64 KiB.
  const uint32_t size = static_cast<uint32_t>(d.size() - 16);
  d[24] = static_cast<uint8_t>(size);
  d[25] = static_cast<uint8_t>(size >> 8);
  return d;
}

std::string sample_software_reg() {
  return "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\r\n"
         "\"ProductName\"=\"Windows PE\"\r\n"
         "\"CurrentBuild\"=\"22621\"\r\n";
}

} // namespace

// Composes the store as registry text and has make_hive turn it into a hive. Three objects are
// linked by id: the boot manager names the loader, and the loader's device carries the id of the
// RAM disk options. `ext` is the ending of the winload file, "exe" for the BIOS store and "efi"
// for the UEFI one.
plat::Status make_pe_boot_store(const stdfs::path &path, const std::string &ext) {
  const std::string k = "[HKEY_LOCAL_MACHINE\\BCD00000000\\Objects\\";
  const std::string bootmgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  auto object = [&](const std::string &id, const char *type) {
    t += k + id + "\\Description]\r\n\"Type\"=dword:" + type + "\r\n\r\n";
  };
  auto element = [&](const std::string &id, const char *name, const std::string &data) {
    t += k + id + "\\Elements\\" + name + "]\r\n\"Element\"=" + data + "\r\n\r\n";
  };
  // A backslash is the escape character inside a quoted .reg string, so each one is doubled:
  // \windows is written as \\windows. Quotes are not escaped, so values must not contain any.
  auto text = [](const std::string &v) {
    std::string out;
    for (char c : v)
      out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "\"" + out + "\"";
  };
  object(bootmgr, "10100002");
  element(bootmgr, "12000004", text("Windows Boot Manager"));
  element(bootmgr, "11000001", hex3(boot_device()));
  element(bootmgr, "23000003", text(kPeLoaderId));
  // hex(7) is a list of strings. The loader's id is its one entry; the first 00,00 ends that
  // string and the second ends the list.
  element(
      bootmgr, "24000001", "hex(7):" + [] {
        std::string out;
        for (char c : std::string(kPeLoaderId)) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "%02x,00,", static_cast<unsigned char>(c));
          out += buf;
        }
        return out + "00,00,00,00";
      }());
  object(kPeLoaderId, "10200003");
  element(kPeLoaderId, "12000004", text("Windows Setup"));
  // One value serves both device elements below, so both point at the same image on the RAM disk.
  const std::string ramdisk = hex3(ramdisk_on_boot("\\sources\\boot.wim", kPeRamdiskOptionsId));
  element(kPeLoaderId, "11000001", ramdisk);
  element(kPeLoaderId, "21000001", ramdisk);
  element(kPeLoaderId, "12000002", text("\\windows\\system32\\boot\\winload." + ext));
  element(kPeLoaderId, "22000002", text("\\windows"));
  element(kPeLoaderId, "26000010", "hex(3):01");
  element(kPeLoaderId, "26000022", "hex(3):01");
  object(kPeRamdiskOptionsId, "30000000");
  element(kPeRamdiskOptionsId, "12000004", text("Ramdisk Options"));
  element(kPeRamdiskOptionsId, "31000003", hex3(boot_device()));
  element(kPeRamdiskOptionsId, "32000004", text("\\boot\\boot.sdi"));
  // This is the root that every key in `t` starts with; it has to change together with `k`.
  return make_hive(path, "HKEY_LOCAL_MACHINE\\BCD00000000", t);
}

// Lays out the program folder that pe_image_problems takes: the shell inis are compared with the
// image byte for byte, so each of the two has its own text and a mix-up shows.
plat::Status make_product_folder(const stdfs::path &folder) {
  std::error_code ec;
  // The error code is not looked at, because a folder that could not be made shows as a failed
  // write of the files in it.
  stdfs::create_directories(folder / "ToolDeckForPE", ec);
  stdfs::create_directories(folder / "Vellusk", ec);
  const std::pair<const char *, const char *> files[] = {
      {"ToolDeckForPE/ToolDeck.exe", "tooldeck\n"},
      {"Vellusk/Vellusk.dll", "vellusk\n"},
      {"msxmlreg.cmd", "@echo off\r\n"},
      {"winpeshl_Win8_PE40.ini", "[LaunchApps]\r\nX:\\Program Files\\Pellucor\\ToolDeck.exe\r\n"},
      {"winpeshl.ini", "[LaunchApps]\r\n%SYSTEMDRIVE%\\windows\\system32\\startnet.cmd\r\n"},
      {"startnet.cmd", kProductStartnet},
      {"WinPEVellusk.jpg", "jpeg\n"},
      {"winpe.bmp", "bmp\n"},
  };
  for (const auto &[name, text] : files)
    if (auto s = write_text(folder / name, text); !s)
      return s;
  return {};
}

plat::Status make_driver_package(const stdfs::path &folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (auto s = write_text(folder / "rfstor.sys", kDriverCode); !s)
    return s;
  // The sections form one chain: Manufacturer names Models, the hardware id there leads to Inst,
  // and Inst copies rfstor.sys and adds the service. Directory 12 is the system's drivers folder,
  // so the copied file and ServiceBinary agree, and start type 0 makes it a boot-start driver.
  return write_text(folder / "rfstor.inf",
                    "[Manufacturer]\r\nTest = Models\r\n[Models]\r\nStorage = Inst, "
                    "PCI\\VEN_1234\r\n[DestinationDirs]\r\nDefaultDestDir = 12\r\n"
                    "[Inst]\r\nCopyFiles = @rfstor.sys\r\n[Inst.Services]\r\n"
                    "AddService = rfstor, 2, Svc\r\n[Svc]\r\nServiceType = 1\r\n"
                    "StartType = 0\r\nErrorControl = 1\r\nServiceBinary = %12%\\rfstor.sys\r\n");
}

plat::Status make_pe_tree(const stdfs::path &root, bool boot_files) {
  // Asked before anything is created, so a host without the tool is left with no half-built tree.
  if (!have_tool("hivexregedit"))
    return plat::fail(plat::kNotSupported, "hivexregedit");
  const stdfs::path system32 = root / "Windows" / "System32";
  std::error_code ec;
  stdfs::create_directories(system32 / "config", ec);
  stdfs::create_directories(root / "Windows" / "Boot" / "PXE", ec);
  stdfs::create_directories(root / "Program Files", ec);
  if (ec)
    return plat::fail(plat::kWriteFault, root.string());
  // This is the script from before customising; pe_image_problems later expects kProductStartnet
  // in its place.
  if (auto s = write_text(system32 / "startnet.cmd", kPeStartnet); !s)
    return s;
  if (auto s = write_text(root / "Windows" / "Boot" / "PXE" / "bootmgr.exe", "pe boot file\n"); !s)
    return s;
  if (auto s = make_hive(system32 / "config" / "SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM",
                         sample_system_reg("MINWINPC"));
      !s)
    return s;
  // The hive has a WallpaperStyle but no Wallpaper, so a Wallpaper value found in a finished image
  // was put there by the customising.
  if (auto s = make_hive(system32 / "config" / "default", "HKEY_USERS\\.DEFAULT",
                         "Windows Registry Editor Version 5.00\r\n\r\n"
                         "[HKEY_USERS\\.DEFAULT\\Control Panel\\Desktop]\r\n"
                         "\"WallpaperStyle\"=\"2\"\r\n");
      !s)
    return s;
  if (auto s = make_hive(system32 / "config" / "SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE",
                         sample_software_reg());
      !s)
    return s;
  // Up to here the tree has what a PE image needs in these tests; the rest is the set of boot
  // files from which bootable media can be put together.
  if (!boot_files)
    return {};
  const stdfs::path boot = root / "Windows" / "Boot";
  for (const auto &dir : {boot / "DVD" / "PCAT", boot / "DVD" / "EFI" / "en-US", boot / "PCAT",
                          boot / "EFI", boot / "Fonts"})
    stdfs::create_directories(dir, ec);
  const std::pair<stdfs::path, const char *> files[] = {
      {boot / "DVD" / "PCAT" / "etfsboot.com", "etfsboot\n"},
      {boot / "DVD" / "PCAT" / "bootfix.bin", "bootfix\n"},
      {boot / "DVD" / "PCAT" / "boot.sdi", "sdi\n"},
      {boot / "DVD" / "EFI" / "boot.sdi", "sdi\n"},
      {boot / "DVD" / "EFI" / "en-US" / "efisys.bin", "efisys\n"},
      {boot / "DVD" / "EFI" / "en-US" / "efisys_noprompt.bin", "efisys noprompt\n"},
      {boot / "PCAT" / "bootmgr", "bootmgr\n"},
      {boot / "EFI" / "bootmgfw.efi", "bootmgfw\n"},
      {boot / "EFI" / "bootmgr.efi", "bootmgr.efi\n"},
      {boot / "Fonts" / "meiryo_boot.ttf", "font\n"},
  };
  for (const auto &[file, text] : files)
    if (auto s = write_text(file, text); !s)
      return s;
  // The PCAT store starts winload.exe and the EFI store winload.efi; otherwise the two are the
  // same.
  if (auto s = make_pe_boot_store(boot / "DVD" / "PCAT" / "BCD", "exe"); !s)
    return s;
  return make_pe_boot_store(boot / "DVD" / "EFI" / "BCD", "efi");
}

plat::Status capture_pe_wim(const stdfs::path &tree, const stdfs::path &wim) {
  if (!have_tool("wimcapture"))
    return plat::fail(plat::kNotSupported, "wimcapture");
  // The target is a new WIM, so the tree becomes image 1, and --boot makes that image the bootable
  // one. pe_image_problems asks for both numbers.
  auto run = run_tool({"wimcapture", tree.string(), wim.string(), "Microsoft Windows PE (amd64)",
                       "--boot", "--compress=XPRESS"});
  if (run.status != 0)
    return plat::fail(plat::kGenFailure, "wimcapture: " + run.output);
  return {};
}

// Follows the folder layout of the Assessment and Deployment Kit for amd64: the tools apart from
// the PE files, the media under Media, and winpe.wim in the language folder. The PE tree is built
// beside the kit, under `root`, and does not remain after the capture.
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
  stdfs::create_directories(pe / "amd64" / "Media" / "EFI" / "Microsoft" / "Boot", ec);
  if (auto s = make_pe_boot_store(pe / "amd64" / "Media" / "Boot" / "BCD", "exe"); !s)
    return s;
  if (auto s =
          make_pe_boot_store(pe / "amd64" / "Media" / "EFI" / "Microsoft" / "Boot" / "BCD", "efi");
      !s)
    return s;
  if (auto s = make_pe_tree(root / "pe-tree"); !s)
    return s;
  // The status is held back so that the tree is removed whether or not the capture worked. A
  // failed removal goes to `ec` and does not change the answer.
  auto s = capture_pe_wim(root / "pe-tree", pe / "amd64" / "en-us" / "winpe.wim");
  stdfs::remove_all(root / "pe-tree", ec);
  return s;
}

// The older kit's layout: everything for amd64 is under PETools, with the media in ISO, the boot
// sector files in a separate boot folder and winpe.wim directly beside them, not in a language
// folder.
plat::Status make_waik_kit(const stdfs::path &root) {
  const stdfs::path pe = root / "PETools" / "amd64";
  std::error_code ec;
  for (const auto &dir : {pe / "ISO" / "boot", pe / "ISO" / "EFI" / "microsoft" / "boot",
                          pe / "boot", root / "amd64" / "servicing", root / "pe-tree"})
    stdfs::create_directories(dir, ec);
  if (ec)
    return plat::fail(plat::kWriteFault, root.string());
  const std::pair<stdfs::path, const char *> files[] = {
      {root / "PETools" / "copype.cmd", "@echo off\r\n"},
      {root / "amd64" / "servicing" / "dism.exe", "dism\n"},
      {root / "lp.cab", "lp\n"},
      {pe / "ISO" / "bootmgr", "bootmgr\n"},
      {pe / "ISO" / "boot" / "boot.sdi", "boot.sdi\n"},
      {pe / "boot" / "etfsboot.com", "etfsboot\n"},
      {pe / "boot" / "efisys.bin", "efisys\n"},
  };
  for (const auto &[file, text] : files)
    if (auto s = write_text(file, text); !s)
      return s;
  if (auto s = make_pe_boot_store(pe / "ISO" / "boot" / "BCD", "exe"); !s)
    return s;
  if (auto s = make_pe_boot_store(pe / "ISO" / "EFI" / "microsoft" / "boot" / "BCD", "efi"); !s)
    return s;
  if (auto s = make_pe_tree(root / "pe-tree"); !s)
    return s;
  // As in make_adk_kit, the tree goes away before the capture's status is returned.
  auto s = capture_pe_wim(root / "pe-tree", pe / "winpe.wim");
  stdfs::remove_all(root / "pe-tree", ec);
  return s;
}

} // namespace fixture
