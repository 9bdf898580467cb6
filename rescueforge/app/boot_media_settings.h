// The boot-media maker's settings: "RescueForge.ini" beside the program, two product values in
// the registry, the kit generation chosen for the build and the values the build keeps here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class CBootMediaSettings {
public:
  std::string Products;
  std::string KitUrl;
  std::string HelpFile;
  std::string ResourceDir;
  std::string VolumeLabel;
  std::string BitmapFile;
  std::string JpegFile;
  int UseRawGate = 0;
  uint16_t HelpId = 0;
  std::string ProductReg;
  int ShowPEeula = 0;
  int CDRDataChk = 0;
  int EnableDownload = 0;
  int ShowSmbOption = 0;
  std::string KitSetupPath;
  int UseAddon = 0;
  int KitInstalledByBuild = 0;
  int AddonInstalledByBuild = 0;
  std::filesystem::path IniPath;
  std::string RequestVersionW11;
  int EnableUsbHdd = 0;
  int SetHiddenUsbDrive = 0;
  int UsbDriveSize = 0;
  int Permanent = 1;
  int AutoStart = 1;
  int EnableSMB = 0;
  std::vector<std::string> DriverList;
  std::string AlternativeShl = "winreshl.ini";
  std::string SavedWimMountPath;
  std::string RecoveryProducts, LoaderGuid, DeviceGuid;
  int RecoveryPermanent = 0;
  int SetHiddenUsbMem = 0;
  int UsbMemSize = 2048;
  int EnableLog = 1;
  int PreInstallDriver = 0;
  int AddBootHbi = 0;
  int AdditionalReg = 0;
  int RemoveOtherLang = 0;
  std::string RequestVersionW10;
  int FixVolumeLabel = 0;
  int UseTempFolder = 0;
  int TestSigning = 0;
  int Loaded = 0;
  int KitGeneration = 0;

  // Reads everything once (a second call answers TRUE at once). FALSE when the ini file is
  // missing, the generation has no kit key or the kit address is empty.
  int Load(int kitGeneration);
  // The downloaded file's name: KitUrl after its last "/"; empty without one.
  std::string GetUrlFileName() const;
  // Whether `version` is the kit version the settings ask for (none asked: any).
  int IsRequestedKitVersion(const std::string &version) const;
  int GetKitGeneration() const { return KitGeneration; }
  void SetKitGeneration(int code) { KitGeneration = code; }
  int GetUseAddon() const { return UseAddon; }
  // "SOFTWARE\Pellucor\<ProductReg>", empty without a product.
  std::string GetProductRegKey() const;
  void ResetDefaults();
  void ReadProductRegistry();
  // The folder the ini file is looked for in; empty: the running program's folder.
  static void SetProgramFolder(const std::filesystem::path &folder);
  static std::filesystem::path ProgramFolder();
};

// The process-wide settings.
CBootMediaSettings &GetBootMediaSettings();

// The kit and add-on download addresses of the current generation from the ini file.
int GetKitDownloadUrl(std::string &url);
int GetAddonDownloadUrl(std::string &url);
// The SHA-256 digests (hexadecimal) that the downloaded kit installer and add-on installer must
// have: the address key's name followed by "_SHA256" in the same section. 0 when none is set
// (a download is then refused).
int GetKitDownloadDigest(std::string &digest);
int GetAddonDownloadDigest(std::string &digest);

// The running system's version from the registry's CurrentVersion key: Windows 10 or later
// (major number 10), and Windows 11 (a build of 22000 or above).
int IsWindows10();
int IsWindows11OrGreater();
// The kit key of a generation ("PE100_2004"), "address" for an unknown one.
const char *KitKeyOfGeneration(int generation);
