// The boot-media maker's settings.
#include "rescueforge/app/boot_media_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/ini.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

// Reads the boot-media maker's settings from RescueForge.ini and two registry values, then settles
// which kit generation the build uses and where its installer comes from. Load does this in order:
// defaults, ini values, requested version, registry overrides, kit key, address. Everything ends
// up in the one object behind GetBootMediaSettings. The download address and digest functions read
// the ini file again, but they pick their key from KitGeneration in that object, so Load has to
// come first. The Windows version helpers decide the generation when the caller passes 0.
std::filesystem::path &ProgramFolderOverride() {
  static std::filesystem::path folder;
  return folder;
}

constexpr const char *kDownloadBase = "https://download.microsoft.com/download/adk/";

struct KitKey {
  int code;
  const char *kit;
  const char *addon;
};
// Each code maps to the ini keys of its kit and its add-on. Load and the address and digest
// functions all search this table, so a new release needs an entry here and, to be matched from a
// requested version, one in Load's parallel arrays too. Code 104 has no entry.
constexpr KitKey kKitKeys[] = {
    {20, "PE20", "ADDON"},
    {30, "PE30", "ADDON"},
    {40, "PE40", "ADDON"},
    {50, "PE50", "ADDON"},
    {100, "PE100", "ADDON100"},
    {101, "PE100_1511", "ADDON"},
    {102, "PE100_1607", "ADDON"},
    {103, "PE100_1703", "ADDON"},
    {105, "PE100_1709", "ADDON"},
    {106, "PE100_1803", "ADDON"},
    {107, "PE100_1809", "ADDON_1809"},
    {108, "PE100_1903", "ADDON_1903"},
    {109, "PE100_2004", "ADDON_2004"},
    {110, "PE110", "ADDON"},
    {111, "PE110_2111", "ADDON_2111"},
    {112, "PE110_2210", "ADDON_2210"},
    {113, "PE110_2310", "ADDON_2310"},
    {114, "PE110_2405", "ADDON_2405"},
    {115, "PE110_2412", "ADDON_2412"},
};

const KitKey *FindKey(int code) {
  for (const auto &k : kKitKeys)
    if (k.code == code)
      return &k;
  return nullptr;
}

// The built-in address of a kit key; "PE100" and "PE110" share those of their newest release.
std::string DefaultAddress(std::string key) {
  // The alias is resolved before lower-casing: "PE100" becomes "PE100_2004" and gives a folder
  // "pe100_2004" below kDownloadBase. Any other key is used as it stands.
  if (key == "PE100")
    key = "PE100_2004";
  if (key == "PE110")
    key = "PE110_2412";
  std::string lower;
  for (char c : key)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(kDownloadBase) + lower + "/adksetup.exe";
}

// A missing key and a missing value both give nullopt, so callers can tell "not there" from a
// stored 0.
std::optional<uint32_t> CurrentVersionDword(const char *name) {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key)
    return std::nullopt;
  auto v = key->get_dword(name);
  if (!v)
    return std::nullopt;
  return *v;
}

std::string CurrentVersionString(const char *name) {
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (!key)
    return {};
  auto v = key->get_string(name);
  return v ? v->substr(0, 1024) : std::string();
}

// The numeric values win when the major number exists, because Windows 10 and later keep the text
// value at "6.3". In the text path "6.1" splits into 6 and 1, so it passes for (6, 0) and (6, 1)
// but not for (6, 2). A version that cannot be read counts as too old.
bool IsWindowsAtLeast(int major, int minor) {
  auto ma = CurrentVersionDword("CurrentMajorVersionNumber");
  if (ma)
    return *ma > static_cast<uint32_t>(major) ||
           (*ma == static_cast<uint32_t>(major) &&
            CurrentVersionDword("CurrentMinorVersionNumber").value_or(0) >=
                static_cast<uint32_t>(minor));
  // Older systems keep the version as text ("6.1").
  const std::string text = CurrentVersionString("CurrentVersion");
  if (text.empty())
    return false;
  const int a = std::atoi(text.c_str());
  const size_t dot = text.find('.');
  const int b = dot == std::string::npos ? 0 : std::atoi(text.c_str() + dot + 1);
  return a > major || (a == major && b >= minor);
}

} // namespace

// Set this before Load. A successful Load is not repeated, while ReadWaikKey asks for the folder
// on each call, so a later change would take settings from one ini file and addresses from
// another.
void CBootMediaSettings::SetProgramFolder(const std::filesystem::path &folder) {
  ProgramFolderOverride() = folder;
}

std::filesystem::path CBootMediaSettings::ProgramFolder() {
  if (!ProgramFolderOverride().empty())
    return ProgramFolderOverride();
  return plat::program_path().parent_path();
}

CBootMediaSettings &GetBootMediaSettings() {
  static CBootMediaSettings settings;
  return settings;
}

const char *KitKeyOfGeneration(int generation) {
  const KitKey *k = FindKey(generation);
  return k ? k->kit : "address";
}

// These values also stand when Load finds no ini file, since it calls this before looking.
// KitGeneration is left alone, which Load relies on: it stores the caller's code first.
void CBootMediaSettings::ResetDefaults() {
  KitUrl = DefaultAddress("PE100");
  HelpFile.clear();
  ResourceDir = "Vellusk";
  VolumeLabel = "QT718";
  ProductReg.clear();
  HelpId = 50022;
  UseRawGate = 0;
  ShowPEeula = 0;
  EnableDownload = 1;
  EnableUsbHdd = SetHiddenUsbDrive = 0;
  UsbDriveSize = 4096;
  RequestVersionW11.clear();
  SetHiddenUsbMem = 0;
  UsbMemSize = 2048;
  EnableLog = 1;
  PreInstallDriver = 0;
  AddBootHbi = AdditionalReg = RemoveOtherLang = FixVolumeLabel = UseTempFolder = TestSigning = 0;
}

std::string CBootMediaSettings::GetProductRegKey() const {
  return ProductReg.empty() ? std::string() : "SOFTWARE\\Pellucor\\" + ProductReg;
}

// The registry overrules the ini file in both directions: a stored 0 clears a flag the ini file
// set. A missing key or value leaves the flag as it was. ProductReg must already be read, as it
// names the key.
void CBootMediaSettings::ReadProductRegistry() {
  if (ProductReg.empty())
    return;
  for (auto [name, member] : {std::pair<const char *, int *>{"ShowPEeula", &ShowPEeula},
                              std::pair<const char *, int *>{"CDRDataChk", &CDRDataChk}}) {
    auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine, GetProductRegKey());
    if (!key)
      continue;
    if (auto v = key->get_dword(name))
      *member = *v != 0;
  }
}

int CBootMediaSettings::Load(int kitGeneration) {
  // After a success the argument is ignored; a different generation then has to go through
  // SetKitGeneration. A failed call leaves Loaded at 0, so the next call starts again from the
  // defaults.
  if (Loaded)
    return 1;
  KitGeneration = kitGeneration;
  ResetDefaults();
  const std::filesystem::path ini = ProgramFolder() / "RescueForge.ini";
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; it then counts as a missing
  // file.
  if (!std::filesystem::is_regular_file(ini, ec))
    return 0;
  IniPath = ini;
  auto text = [&](const char *key, const char *def) {
    std::string out;
    plat::ini::get_string(ini, "Setting", key, def, out, 260);
    return out;
  };
  auto num = [&](const char *key, int def) { return plat::ini::get_int(ini, "Setting", key, def); };
  Products = text("Products", "");
  HelpFile = text("HelpFile", "");
  ResourceDir = text("ResourceDir", "Vellusk");
  VolumeLabel = text("VolumeLabel", "QT718");
  BitmapFile = text("BitmapFile", "WINPE.bmp");
  JpegFile = text("JpegFile", "WinPEVellusk.jpg");
  if (num("UseRawGate", 0) != 0)
    UseRawGate = 1;
  if (const int id = num("HelpId", 0); id != 0)
    HelpId = static_cast<uint16_t>(id);
  ProductReg = text("ProductReg", "");
  if (num("ShowPEeula", 0) != 0)
    ShowPEeula = 1;
  if (num("CDRDataChk", 0) != 0)
    CDRDataChk = 1;
  // This one starts switched on, so only an explicit 0 changes it.
  if (num("EnableDownload", 1) == 0)
    EnableDownload = 0;
  if (std::string v = text("RequestVersionW11", ""); !v.empty())
    RequestVersionW11 = v;
  // From here the switches want exactly 1; a 2, which would turn on UseRawGate above, leaves them
  // off.
  if (num("EnableUsbHdd", 0) == 1)
    EnableUsbHdd = 1;
  if (num("SetHiddenUsbDrive", 0) == 1)
    SetHiddenUsbDrive = 1;
  const int drive = num("UsbDriveSize", 4096);
  // A size outside 1024 to 30720 falls back to the default and not to the nearer limit: both 512
  // and 40000 give 4096.
  UsbDriveSize = drive >= 1024 && drive <= 30720 ? drive : 4096;
  // The fallback here is 1, so a missing key turns the option on, although ResetDefaults set it to
  // 0.
  if (num("SetHiddenUsbMem", 1) == 1)
    SetHiddenUsbMem = 1;
  const int mem = num("UsbMemSize", 2048);
  UsbMemSize = mem >= 1024 && mem <= 30720 ? mem : 2048;
  if (num("EnableLog", 1) == 0)
    EnableLog = 0;
  if (num("PreInstallDriver", 0) == 1)
    PreInstallDriver = 1;
  if (num("AddBootHbi", 0) == 1)
    AddBootHbi = 1;
  if (num("AdditionalReg", 0) == 1)
    AdditionalReg = 1;
  if (num("RemoveOtherLang", 0) == 1)
    RemoveOtherLang = 1;
  if (std::string v = text("RequestVersionW10", ""); !v.empty())
    RequestVersionW10 = v;
  // Any single character sets it, "0" included.
  FixVolumeLabel = plat::text::utf8_to_utf16(text("FixVolumeLabel", "")).size() == 1 ? 1 : 0;
  if (num("UseTempFolder", 0) == 1)
    UseTempFolder = 1;
  if (num("TestSigning", 0) == 1)
    TestSigning = 1;
  {
    // The cut is counted in UTF-16 units, so a Japanese character counts as one and not as its
    // three UTF-8 bytes. FixVolumeLabel must be known by now: "RESCUEDISK01" becomes "RESCUEDISK0"
    // with it and "RESCU" without it.
    std::u16string label = plat::text::utf8_to_utf16(VolumeLabel);
    label.resize(std::min<size_t>(label.size(), FixVolumeLabel ? 11 : 5));
    VolumeLabel = plat::text::utf16_to_utf8(label);
  }

  // A generation chosen by the caller drops the requested versions, so IsRequestedKitVersion then
  // accepts any kit.
  if (kitGeneration != 0) {
    RequestVersionW11.clear();
    RequestVersionW10.clear();
  } else {
    int found = 0;
    if (IsWindows11OrGreater()) {
      if (RequestVersionW11.empty()) {
        RequestVersionW11 = "10.1.26100.2454";
        found = 115;
      } else {
        const char *versions[] = {"10.1.22000.1", "10.1.22621.1", "10.1.25398.1", "10.1.26100.1",
                                  "10.1.26100.2454"};
        // Runs parallel to the versions above; the first one contained in the request decides.
        // "10.1.22621.1" is at index 1 and gives 112, which is kit key "PE110_2210". Without a
        // match `found` stays 0 and the switch below goes by the running Windows alone.
        const int codes[] = {111, 112, 113, 114, 115};
        for (int i = 0; i < 5 && !found; ++i)
          if (RequestVersionW11.find(versions[i]) != std::string::npos)
            found = codes[i];
      }
    } else if (IsWindows10()) {
      if (RequestVersionW10.empty()) {
        RequestVersionW10 = "10.1.19041.1";
        found = 109;
      } else {
        const char *versions[] = {"VER_1607",     "10.1.15063.0", "10.1.16299.15", "10.1.17134.1",
                                  "10.1.17763.1", "10.1.18362.1", "10.1.19041.1"};
        const int codes[] = {102, 103, 105, 106, 107, 108, 109};
        for (int i = 0; i < 7 && !found; ++i)
          if (RequestVersionW10.find(versions[i]) != std::string::npos)
            found = codes[i];
      }
    }
    if (found)
      KitGeneration = found;
  }
  ReadProductRegistry();

  std::string key;
  switch (KitGeneration) {
  // Reached when no requested version settled the generation. Newer systems are tested first
  // because each IsWindowsAtLeast test also holds for later versions. Windows 7 (6.1) gets PE30; a
  // system older than 6.0 fails with Loaded still 0.
  case 0:
    if (IsWindows11OrGreater()) {
      key = "PE110";
      KitGeneration = 110;
    } else if (IsWindowsAtLeast(6, 2)) {
      key = "PE100";
      KitGeneration = 100;
    } else if (IsWindowsAtLeast(6, 1)) {
      key = "PE30";
      KitGeneration = 30;
    } else if (IsWindowsAtLeast(6, 0)) {
      key = "PE20";
      KitGeneration = 20;
    } else {
      return 0;
    }
    break;
  // Codes 40 and 50 have table entries of their own but are turned into 100 here, so later address
  // and digest lookups use the PE100 keys too.
  case 40:
  case 50:
  case 100:
    key = "PE100";
    KitGeneration = 100;
    break;
  case 110:
    key = "PE110";
    break;
  default: {
    const KitKey *k = FindKey(KitGeneration);
    // 104 is refused by name as well, so adding a table entry alone would not enable it.
    if (!k || KitGeneration == 104)
      return 0;
    key = k->kit;
  }
  }
  const std::string url = plat::ini::get_string(ini, "WAIK", key, DefaultAddress(key));
  if (url.empty())
    return 0;
  // The add-on is on for 100 and from 107 up, so 106 goes without it and 110 has it.
  UseAddon = KitGeneration == 100 || KitGeneration > 106 ? 1 : 0;
  // The fallback 15 is neither 0 nor 1, so a missing key keeps the value derived from the
  // generation.
  if (const int v = num("UseAddon", 15); v == 1 || v == 0)
    UseAddon = v;
  ShowSmbOption = KitGeneration == 100 || KitGeneration > 104 ? 1 : 0;
  if (num("HideSMB", 15) == 1)
    ShowSmbOption = 0;
  KitUrl = url;
  // Set last, so none of the failing returns above can mark the settings as loaded.
  Loaded = 1;
  return 1;
}

// An address ending in ".../pe110_2412/adksetup.exe" gives "adksetup.exe"; one that ends in "/"
// gives an empty name.
std::string CBootMediaSettings::GetUrlFileName() const {
  const size_t slash = KitUrl.rfind('/');
  return slash == std::string::npos ? std::string() : KitUrl.substr(slash + 1);
}

int CBootMediaSettings::IsRequestedKitVersion(const std::string &version) const {
  const std::string &wanted = IsWindows11OrGreater() ? RequestVersionW11 : RequestVersionW10;
  return wanted.empty() || plat::text::iequals_windows(wanted, version);
}

namespace {
// The fallback is empty, so unlike Load this never supplies a built-in address: 0 means the ini
// file itself has no value. `url` is overwritten in either case.
int ReadWaikKey(const std::string &key, std::string &url) {
  const std::filesystem::path ini = CBootMediaSettings::ProgramFolder() / "RescueForge.ini";
  url = plat::ini::get_string(ini, "WAIK", key, "");
  return url.empty() ? 0 : 1;
}
} // namespace

int GetKitDownloadUrl(std::string &url) {
  return ReadWaikKey(KitKeyOfGeneration(GetBootMediaSettings().KitGeneration), url);
}

int GetAddonDownloadUrl(std::string &url) {
  const int generation = GetBootMediaSettings().KitGeneration;
  const KitKey *k = FindKey(generation);
  if (ReadWaikKey(k ? k->addon : "ADDON", url))
    return 1;
  // Generation 100 stands for the 2004 release, as in DefaultAddress, so its add-on may also be
  // listed under that release's key when "ADDON100" is absent.
  if (generation == 100)
    return ReadWaikKey("ADDON_2004", url);
  return 0;
}

// For generation 115 the key is "PE110_2412_SHA256".
int GetKitDownloadDigest(std::string &digest) {
  return ReadWaikKey(
      std::string(KitKeyOfGeneration(GetBootMediaSettings().KitGeneration)) + "_SHA256", digest);
}

int GetAddonDownloadDigest(std::string &digest) {
  const int generation = GetBootMediaSettings().KitGeneration;
  const KitKey *k = FindKey(generation);
  if (ReadWaikKey(std::string(k ? k->addon : "ADDON") + "_SHA256", digest))
    return 1;
  // Follows the same fallback as GetAddonDownloadUrl, so a file that lists only the 2004 add-on is
  // served by both.
  if (generation == 100)
    return ReadWaikKey("ADDON_2004_SHA256", digest);
  return 0;
}

int IsWindows10() {
  auto major = CurrentVersionDword("CurrentMajorVersionNumber");
  auto minor = CurrentVersionDword("CurrentMinorVersionNumber");
  // Both numbers must be present; systems before Windows 10 lack them. Windows 11 also reports 10
  // here, so callers that need to tell them apart ask IsWindows11OrGreater first.
  return major && minor && *major == 10;
}

int IsWindows11OrGreater() {
  if (!IsWindows10())
    return 0;
  const std::string build = CurrentVersionString("CurrentBuild");
  if (plat::text::iequals_windows(build, "22000"))
    return 1;
  // The build is stored as text: "19045" gives 0 and "26100" gives 1. A missing value converts to
  // 0 and so means no.
  return std::atol(build.c_str()) > 21999;
}
