// The boot files of a converted copy: boot manager, boot folder, fonts and BCD store on the
// copy's new boot partition.
#include "duplora/copyrun/boot_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/per_copy_info.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/mounted_devices.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/bcd_edit.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/storage.h"

namespace {

namespace stdfs = std::filesystem;

// Where the boot files lie below a Windows folder, and where they go on the boot partition.
constexpr const char *kEfiBootFiles = "\\Boot\\EFI\\";
constexpr const char *kPcatBootFiles = "\\Boot\\PCAT\\";
constexpr const char *kFontFiles = "\\Boot\\Fonts\\";
// The %c in these folder patterns takes the boot partition's letter through Format. With x = 'A'
// the last one becomes "A:\Boot\", whose trailing backslash lets a file name be appended directly.
constexpr const char *kEfiFallbackFolder = "%c:\\EFI\\Boot\\";
constexpr const char *kEfiBootFolder = "%c:\\EFI\\Microsoft\\Boot\\";
constexpr const char *kPcatBootFolder = "%c:\\Boot\\";
constexpr const char *kEfiBootManager = "bootmgfw.efi";
constexpr const char *kEfiFallbackLoader = "bootx64.efi";
constexpr const char *kPcatBootManager = "bootmgr";
// Stores read from the source's boot partition (volume-library paths).
constexpr const char *kSourceGptStore = "0:\\EFI\\Microsoft\\Boot\\BCD";
constexpr const char *kSourceMbrStore = "C:\\Boot\\BCD";
// The limit handed to the boot menu query in FindBootFilesDrive, whose buffer holds 16 bytes for
// each device, so 800 bytes in all. Buffer size and limit must change together.
constexpr int kMaxDisplayDevices = 50;

// Takes the handle from the first record whose reference is neither 0 nor all ones. It looks
// through every slot and not just the used ones, and answers null when no record carries a handle.
DiskHandle ListDisk(const LogicDRIVE *list) {
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const uint64_t ref = list[i].DiskHandleRef;
    if (ref != 0 && ref != UINT64_MAX)
      return reinterpret_cast<DiskHandle>(static_cast<uintptr_t>(ref));
  }
  return nullptr;
}

// A start sector of 0 ends the list, so records behind such a gap are not seen by the loops that
// use this length. The upper bound keeps a completely filled list from being read past its end.
int ListLength(const LogicDRIVE *list) {
  int n = 0;
  while (n < kMaxLogicDrives && list[n].StartSector != 0)
    ++n;
  return n;
}

bool IsEspRecord(const LogicDRIVE &r) {
  return IsEfiSystemDrive(r) || GuidEquals(r.TypeGuid, kGuidEfiSystem);
}

// The list's boot partition: its first ESP on a GPT disk, its first active record on MBR.
int BootRecordOf(const LogicDRIVE *list, bool gpt) {
  // On a disk with several candidates the order of the list decides, and -1 tells the callers that
  // there is no boot partition to work on.
  for (int i = 0; i < ListLength(list); ++i)
    if (gpt ? IsEspRecord(list[i]) : list[i].BootFlag == 0x80)
      return i;
  return -1;
}

// The pattern must hold exactly one %c and nothing else to fill in. Results longer than 63
// characters would be cut, which the short patterns used here stay well below.
std::string Format(const char *format, char letter) {
  char text[64];
  std::snprintf(text, sizeof text, format, letter);
  return text;
}

// An empty path becomes a single backslash. A closing forward slash is accepted as it is, so no
// second separator is added.
std::string WithSlash(std::string path) {
  if (path.empty() || (path.back() != '\\' && path.back() != '/'))
    path += '\\';
  return path;
}

// The host path of a Windows path, empty when the volume cannot be reached.
stdfs::path Host(const std::string &windowsPath, plat::fs::Access access = plat::fs::Access::Read) {
  auto host = plat::fs::host_path(windowsPath, access);
  if (!host) {
    WriteLog(1, "CopyDestSysFile: %s に届きません (%lu: %s)", windowsPath.c_str(),
             static_cast<unsigned long>(host.error().code), host.error().text().c_str());
    return stdfs::path();
  }
  return host.value();
}

// A volume that cannot be reached counts as no folder, and the error code overload keeps a failed
// query from throwing.
bool IsFolder(const std::string &windowsPath) {
  const stdfs::path host = Host(windowsPath);
  std::error_code ec;
  return !host.empty() && stdfs::is_directory(host, ec);
}

// Copies a file's bytes (the FAT stand-in has no call for copying a file whole), replacing
// the target.
bool CopyOneFile(const std::string &from, const std::string &to) {
  // The entry itself: a link is refused, not read through.
  const stdfs::path source = Host(from, plat::fs::Access::Entry),
                    target = Host(to, plat::fs::Access::Write);
  if (source.empty() || target.empty())
    return false;
  std::error_code link;
  if (stdfs::is_symlink(source, link)) {
    WriteLog(1, "CopyDestSysFile: %s はリンクのためコピーしません。", from.c_str());
    return false;
  }
  std::FILE *in = std::fopen(source.c_str(), "rb");
  // The target is opened only once the source is open, because "wb" empties an existing file. A
  // source that cannot be opened therefore leaves the old target as it was.
  std::FILE *out = in != nullptr ? std::fopen(target.c_str(), "wb") : nullptr;
  bool ok = in != nullptr && out != nullptr;
  std::vector<char> buffer(1 << 20);
  while (ok) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n != 0 && std::fwrite(buffer.data(), 1, n, out) != n)
      ok = false;
    // A short read means either the end of the file or a read error, and ferror tells them apart.
    // A file of exactly 1 MiB fills the buffer once and ends with a second read of 0 bytes.
    if (n < buffer.size()) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  // Data still buffered by the C library reaches the file only at the close, so a full volume may
  // show up first here. Without this check such a copy would count as done.
  if (out != nullptr && std::fclose(out) != 0)
    ok = false;
  if (in != nullptr)
    std::fclose(in);
  if (!ok)
    WriteLog(1, "CopyDestSysFile: %s -> %s (%s)", from.c_str(), to.c_str(), std::strerror(errno));
  return ok;
}

// The folder's creation time (its change time where the file system keeps none), for ordering.
bool FolderTime(const std::string &windowsPath, int64_t *when) {
  const stdfs::path host = Host(windowsPath);
  if (host.empty())
    return false;
  auto info = plat::file_status(host);
  if (!info || !info->directory)
    return false;
  *when = info->creation_time.value_or(info->write_time).tv_sec;
  return true;
}

// Steps 4 to 7 of the copy, on the boot partition lettered x.
int CopyBootFilesTo(LogicDRIVE *source, LogicDRIVE *targetList, const std::string &windows, char x,
                    bool toGpt) {
  // The folder is chosen by the target's style and not the source's, since the boot manager has to
  // suit the way the copy will start.
  const std::string bootFiles = windows + (toGpt ? kEfiBootFiles : kPcatBootFiles);
  if (toGpt) {
    const std::string folder = Format(kEfiFallbackFolder, x);
    if (!CreateDirectoryPath(folder)) {
      char text[1024];
      std::snprintf(text, sizeof text, "コピー先のディレクトリ配置に失敗しました。\n%s\n%s",
                    folder.c_str(), bootFiles.c_str());
      WriteLog(4, "%s", text);
      plat::message(text, "error", plat::Icon::Error);
      return 0;
    }
    // The boot manager first arrives under its own name and is renamed further down. Failing here
    // ends the call before the boot folder and the store are touched.
    if (!CopyOneFile(bootFiles + kEfiBootManager, folder + kEfiBootManager)) {
      WriteLog(4, "CopyDestSysFile: %s%s をコピーできません。", bootFiles.c_str(), kEfiBootManager);
      AddProgressMessage("エラー: ブートマネージャーをコピーできませんでした。\r\n");
      return 0;
    }
    // The firmware's fallback loader; one that is there already is left with the copy beside it.
    const stdfs::path copied = Host(folder + kEfiBootManager, plat::fs::Access::Write);
    const stdfs::path fallback = Host(folder + kEfiFallbackLoader, plat::fs::Access::Write);
    std::error_code ec;
    // Neither a loader that is already there nor a failed rename ends the copy. Both are only
    // logged, and the steps below go on.
    if (stdfs::exists(fallback, ec))
      WriteLog(1, "CopyDestSysFile: %s%s は既にあります。", folder.c_str(), kEfiFallbackLoader);
    else
      stdfs::rename(copied, fallback, ec);
    if (ec)
      WriteLog(1, "CopyDestSysFile: %s の名前を変更できません。", kEfiFallbackLoader);
  } else {
    const std::string to = Format("%c:\\", x) + kPcatBootManager;
    if (!CopyOneFile(bootFiles + kPcatBootManager, to)) {
      WriteLog(4, "CopyDestSysFile: %s%s をコピーできません。", bootFiles.c_str(),
               kPcatBootManager);
      AddProgressMessage("エラー: ブートマネージャーをコピーできませんでした。\r\n");
      return 0;
    }
  }

  const std::string bootFolder = Format(toGpt ? kEfiBootFolder : kPcatBootFolder, x);
  if (!CreateDirectoryPath(bootFolder)) {
    char text[512];
    std::snprintf(text, sizeof text, "BCDファイルを作成できません。\n[%s]", bootFolder.c_str());
    WriteLog(4, "%s", text);
    plat::message(text, "error!", plat::Icon::Error);
    return 0;
  }
  // This takes the whole folder with its sub-folders, so the boot manager copied above lands here
  // a second time, next to the store. Both counts are added before they are tested, so the log
  // gives one total for boot files and fonts.
  int failed = CopyDirFiles(bootFiles, bootFolder);
  failed += CopyDirFiles(windows + kFontFiles, bootFolder + "Fonts\\");
  if (failed != 0) {
    WriteLog(4, "CopyDestSysFile: %d 個のブートファイルをコピーできませんでした。", failed);
    AddProgressMessage("エラー: ブートファイルの一部をコピーできませんでした。\r\n");
    return 0;
  }
  // The store is chosen by the source's style while bootFolder follows the target's. For a GPT
  // source and an MBR target on E:, the store is read from \EFI\Microsoft\Boot\BCD and written to
  // E:\Boot\BCD. This comes last because the folder must exist by then.
  const std::string sourceStore = g_SourceIsGpt ? kSourceGptStore : kSourceMbrStore;
  return BuildTargetBcd(source, targetList, sourceStore, bootFolder + "BCD");
}

} // namespace

int CreateDirectoryPath(const std::string &path) {
  const std::string full = WithSlash(path);
  int answer = 0;
  // Works through the path one backslash at a time. "X:\a\b" is first closed to "X:\a\b\" and then
  // gives the prefixes "X:\", "X:\a\" and "X:\a\b\", so each parent is made before its child.
  for (size_t at = full.find('\\'); at != std::string::npos; at = full.find('\\', at + 1)) {
    const std::string prefix = full.substr(0, at + 1);
    // A prefix of up to three characters, such as "X:\", is not created. A path that is only a
    // root therefore answers 0.
    if (prefix.size() <= 3) // the drive's root
      continue;
    const stdfs::path host = Host(prefix, plat::fs::Access::Write);
    if (host.empty())
      return 0;
    std::error_code ec;
    if (stdfs::is_directory(host, ec)) {
      answer = 1;
      continue;
    }
    // A failed step does not end the loop. The answer is set anew for each prefix, so the last
    // folder alone decides it.
    stdfs::create_directory(host, ec);
    answer = ec ? 0 : 1;
    if (ec)
      WriteLog(1, "CreateDirectoryPath: %s を作成できません (%s)", prefix.c_str(),
               ec.message().c_str());
  }
  return answer;
}

void ListFolderFiles(const std::string &folder, std::vector<std::string> &out) {
  const std::string from = WithSlash(folder);
  const stdfs::path host = Host(from);
  std::error_code ec;
  if (host.empty() || !stdfs::is_directory(host, ec))
    return;
  for (const auto &entry : stdfs::directory_iterator(host, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    if (entry.is_symlink(kind))
      continue; // a link of the volume may point anywhere on this host
    // The sub-folder's files are appended at once, before the remaining entries of this folder.
    // The list is therefore depth first and not sorted.
    if (entry.is_directory(kind))
      ListFolderFiles(from + name, out);
    else if (entry.is_regular_file(kind))
      out.push_back(from + name);
  }
}

int CopyDirFiles(const std::string &sourceFolder, const std::string &targetFolder) {
  const std::string from = WithSlash(sourceFolder);
  const std::string to = WithSlash(targetFolder);
  const stdfs::path host = Host(from);
  std::error_code ec;
  // CopyBootFilesTo relies on this 0: a Windows without a fonts folder does not make the boot file
  // copy fail.
  if (host.empty() || !stdfs::is_directory(host, ec))
    return 0;
  int failed = 0;
  for (const auto &entry : stdfs::directory_iterator(host, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    // A link (a junction or symbolic link of the source volume) may point anywhere on this
    // host: it is not followed.
    if (entry.is_symlink(kind)) {
      // A skipped link is not added to the failure count, so it does not make the caller give up.
      WriteLog(1, "CopyDirFiles: %s はリンクのためコピーしません。", (from + name).c_str());
      continue;
    }
    if (entry.is_directory(kind)) {
      // The sub-folder is made before its content is looked at, so empty folders are copied too.
      // When it cannot be made, everything below it counts as a single failure.
      if (!CreateDirectoryPath(to + name + "\\")) {
        WriteLog(1, "CopyDirFiles: failed copy from %s to %s.", (from + name).c_str(),
                 (to + name).c_str());
        ++failed;
        continue;
      }
      failed += CopyDirFiles(from + name, to + name);
      continue;
    }
    // The target folder is created when the first file needs it. A source folder without entries
    // thus leaves no target folder at this level.
    if (!IsFolder(to) && !CreateDirectoryPath(to)) {
      ++failed;
      continue;
    }
    if (!CopyOneFile(from + name, to + name)) {
      WriteLog(1, "CopyDirFiles: failed copy from %s to %s.", (from + name).c_str(),
               (to + name).c_str());
      ++failed;
    }
  }
  // This error code belongs to opening the folder's listing, so no entry was seen and the whole
  // folder counts as one failure.
  if (ec) {
    WriteLog(1, "CopyDirFiles: failed copy from %s to %s.", from.c_str(), to.c_str());
    ++failed;
  }
  return failed;
}

char FindBootFilesDrive(LogicDRIVE *source) {
  if (source == nullptr)
    return 0;
  const bool gpt = g_SourceIsGpt != 0;
  const int b = BootRecordOf(source, gpt);
  DiskHandle disk = ListDisk(source);
  if (b < 0 || disk == nullptr)
    return 0;
  // Converts a start counted in the disk's own sectors to 512-byte units. With 4096-byte sectors
  // the factor is 8, so start sector 256 becomes 2048.
  const uint32_t units = disk->sector_size() >= 512 ? disk->sector_size() / 512 : 1;
  std::vector<uint8_t> devices(16 * kMaxDisplayDevices, 0);
  uint32_t count;
  {
    MainContextScope scope;
    count = bcd_get_display_devices(disk, source[b].StartSector * units,
                                    gpt ? "A:\\EFI\\Microsoft\\boot\\BCD" : "A:\\Boot\\BCD",
                                    devices.data(), kMaxDisplayDevices);
  }
  std::string letters;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t *device = devices.data() + 16 * k;
    for (int i = 0; i < ListLength(source); ++i) {
      const LogicDRIVE &r = source[i];
      // Each device takes 16 bytes. For GPT they are compared as the partition's unique GUID, for
      // MBR the first 8 are a little-endian byte offset, so start sector 2048 matches 1048576.
      const bool named = gpt ? std::memcmp(r.UniqueGuid, device, 16) == 0
                             : plat::le64(device) == r.StartSector * 512;
      // A partition without a letter cannot be read by path and is left out. The search in letters
      // keeps a partition named by several menu entries from being listed twice.
      if (named && HasDriveLetter(r) &&
          letters.find(static_cast<char>(r.DriveLetter)) == std::string::npos)
        letters += static_cast<char>(r.DriveLetter);
    }
  }
  char best = 0;
  int64_t newest = 0;
  for (char letter : letters) {
    int64_t when = 0;
    if (!FolderTime(Format("%c:\\Windows\\Boot", letter), &when))
      continue;
    // Only a strictly newer folder replaces the best one, so on equal times the letter found first
    // in the boot menu stays.
    if (best == 0 || when > newest) {
      best = letter;
      newest = when;
    }
  }
  // A source Windows without \Windows\Boot leaves the running system's boot files to be used.
  return best;
}

namespace {

// A source Windows found by its content but without a drive letter gets one for the copy of
// its boot files, so they come from the Windows being copied and not from the running system.
// Answers the lent letter, or 0 (nothing lent) when there is no such Windows or it keeps no
// \Windows\Boot folder.
char LendSourceWindowsLetter(LogicDRIVE *source) {
  const int w = FindWindowsPartition(source, 0);
  DiskHandle disk = ListDisk(source);
  // A letter is lent only to a Windows that has none. The disk byte is 0x80 plus the disk number,
  // so 0x82 means disk 2, and a smaller byte would give no valid number in the subtraction below.
  if (w < 0 || HasDriveLetter(source[w]) || disk == nullptr || source[w].DiskByte < 0x80)
    return 0;
  auto given = plat::letters::assign_letter(source[w].DiskByte - 0x80,
                                            source[w].StartSector * disk->sector_size());
  if (!given) {
    WriteLog(4,
             "CopyDestSysFile: コピー元の Windows "
             "パーティションにドライブレターを割り当てられません (%lu)。",
             static_cast<unsigned long>(given.error().code));
    return 0;
  }
  const char letter = given.value();
  // The letter is kept only when the folder is really there, and it then stays assigned until
  // CopyDestSysFile takes it away after the copy.
  if (IsFolder(Format("%c:\\Windows\\Boot", letter)))
    return letter;
  (void)plat::letters::remove_letter(letter);
  return 0;
}

} // namespace

int CopyDestSysFile(LogicDRIVE *source, LogicDRIVE *targetList) {
  if (source == nullptr || targetList == nullptr)
    return 0;
  std::string windows = "C:\\Windows";
  if (auto folder = plat::letters::windows_folder())
    windows = folder.value();
  // Remembers a letter lent to the source so that it can be removed later. A letter found through
  // the boot menu replaces just the first character of the path, so "C:\Windows" becomes
  // "E:\Windows".
  char lentSource = 0;
  if (const char letter = FindBootFilesDrive(source))
    windows[0] = letter;
  else if ((lentSource = LendSourceWindowsLetter(source)) != 0)
    windows = std::string(1, lentSource) + ":\\Windows";
  const bool toGpt = g_TargetIsGpt != 0;

  char x = FindTargetBootLetter(targetList);
  if (x == 0 && g_IsWindowsPE != 0)
    x = FindEfiLabelledDrive();
  // Set only when this call assigned the letter itself. A letter that the partition already had
  // must survive the call.
  bool lent = false;
  if (x == 0) {
    const int b = BootRecordOf(targetList, toGpt);
    DiskHandle disk = ListDisk(targetList);
    if (b < 0 || disk == nullptr) {
      AddProgressMessage("エラー: アクティブドライブの検出に失敗しました(CopyDestSysFile)。\r\n");
      return 0;
    }
    const LogicDRIVE &boot = targetList[b];
    // A: is asked for by name, and the code below uses 'A' directly instead of the returned value.
    // The offset is in bytes, hence the multiplication by the disk's sector size.
    auto given = plat::letters::assign_letter(boot.DiskByte - 0x80,
                                              boot.StartSector * disk->sector_size(), 'A');
    if (!given) {
      AddProgressMessage("予約済み領域へのドライブレター割り当てに失敗しました。\r\n");
      return 0;
    }
    WriteLog(1, "予約済み領域にドライブレター[%c: ]を割り当てました。\n", 'A');
    x = 'A';
    lent = true;
  }
  WriteLog(1, "CopyDestSysFile: ブートファイル %s -> %c:", windows.c_str(), x);
  const int answer = CopyBootFilesTo(source, targetList, windows, x, toGpt);
  // Reached whether CopyBootFilesTo succeeded or not. A letter that cannot be removed is logged
  // and leaves the answer unchanged, since the files are already in place or already failed.
  if (lent && !plat::letters::remove_letter('A'))
    WriteLog(4, "CopyDestSysFile: A: を削除できません。");
  if (lentSource != 0 && !plat::letters::remove_letter(lentSource))
    WriteLog(4, "CopyDestSysFile: %c: を削除できません。", lentSource);
  return answer;
}
