// Hive files loaded under HKLM\1111 with their base block repaired, and RawGate's order check.
#include "duplora/diskmodel/offline_hive.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/volume_adapter.h"
#include "libs/volumelib/hive_engine.h"
#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/prompt.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Root;

constexpr size_t kBaseBlockBytes = 1024;
constexpr uint32_t kPrimarySequenceAt = 4;
constexpr uint32_t kSecondarySequenceAt = 8;
// The engine works on images of up to 4 GiB; a hive file never comes near.
constexpr uintmax_t kLargestHive = 0x7FFFFFFF;

// The private copy loaded by LoadHiveFileForReading, dropped at unload.
std::optional<fs::path> g_PrivateHiveCopy;

std::optional<std::vector<uint8_t>> ReadWhole(const fs::path &file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size > kLargestHive)
    return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size)))
    return std::nullopt;
  return bytes;
}

// A transaction log beside the hive, or an empty buffer.
std::vector<uint8_t> Log(const fs::path &file, const char *suffix) {
  fs::path log = file;
  log += suffix;
  std::error_code ec;
  if (!fs::is_regular_file(log, ec))
    return {};
  return ReadWhole(log).value_or(std::vector<uint8_t>{});
}

bool WriteAt(std::fstream &f, uint64_t offset, const uint8_t *data, size_t size) {
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f.flush());
}

// The repair of RepairHiveBaseBlock on a host file.
int RepairHiveFile(const fs::path &file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!f)
    return 0;
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size < kBaseBlockBytes)
    return 0;
  uint8_t base[kBaseBlockBytes];
  if (!f.read(reinterpret_cast<char *>(base), sizeof base))
    return 0;
  if (plat::le32(base + kPrimarySequenceAt) == plat::le32(base + kSecondarySequenceAt))
    return 1;
  // From here the file is written: only a hive, and only one whose structure is whole.
  if (std::memcmp(base, "regf", 4) != 0 || size > kLargestHive)
    return 0;
  auto image = ReadWhole(file);
  if (!image)
    return 0;
  const auto length = static_cast<uint32_t>(image->size());
  MainContextScope context;
  const std::vector<uint8_t> log1 = Log(file, ".LOG1"), log2 = Log(file, ".LOG2");
  if (!log1.empty() || !log2.empty()) {
    // The logs hold what the last writer did not get into the file: replayed, they make the
    // whole image consistent.
    if (hive_recover(image->data(), length, log1.empty() ? nullptr : log1.data(),
                     static_cast<uint32_t>(log1.size()), log2.empty() ? nullptr : log2.data(),
                     static_cast<uint32_t>(log2.size())) == 1)
      return WriteAt(f, 0, image->data(), image->size()) ? 1 : 0;
  }
  hive_image *hive = hive_open(image->data(), length);
  const bool whole = hive != nullptr && hive->root != 0 && hive_check(hive) == 1;
  if (hive != nullptr)
    hive_close(hive);
  if (!whole)
    return 0;
  hive_repair_base_block(image->data(), length);
  return WriteAt(f, 0, image->data(), kBaseBlockBytes) ? 1 : 0;
}

void DropPrivateCopy() {
  if (!g_PrivateHiveCopy)
    return;
  std::error_code ec;
  fs::remove_all(g_PrivateHiveCopy->parent_path(), ec);
  g_PrivateHiveCopy.reset();
}

// A fresh private folder with a copy of the hive and its logs. The temporary folder is shared
// with every user, so the folder gets a name nobody can guess and rights only for its owner:
// nobody else reads the hive or plants a file or link in it.
std::optional<fs::path> PrivateCopy(const fs::path &file) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec)
    return std::nullopt;
  auto made = plat::make_unique_folder(temp, "duplora-hive-");
  if (!made)
    return std::nullopt;
  const fs::path folder = *made;
  const fs::path copy = folder / file.filename();
  if (!fs::copy_file(file, copy, ec)) {
    fs::remove_all(folder, ec);
    return std::nullopt;
  }
  for (const char *suffix : {".LOG1", ".LOG2"}) {
    fs::path log = file, logCopy = copy;
    log += suffix;
    logCopy += suffix;
    if (fs::is_regular_file(log, ec))
      fs::copy_file(log, logCopy, ec);
  }
  return copy;
}

bool Load(const fs::path &file) {
  return plat::registry::load_hive(Root::LocalMachine, kOfflineHiveMount, file).ok();
}

void FilterMessage(const char *text) { plat::message(text, kAppTitle, plat::Icon::None); }

} // namespace

int RepairHiveBaseBlock(const std::string &hivePath) {
  auto file = ResolveProgramPath(hivePath, plat::fs::Access::Write);
  return file ? RepairHiveFile(*file) : 0;
}

int LoadHiveFile(const std::string &hivePath) {
  auto file = ResolveProgramPath(hivePath, plat::fs::Access::Write);
  if (!file)
    return 0;
  (void)RepairHiveFile(*file);
  return Load(*file) ? 1 : 0;
}

int LoadHiveFileForReading(const std::string &hivePath) {
  auto file = ResolveProgramPath(hivePath);
  if (!file)
    return 0;
  uint8_t base[kBaseBlockBytes] = {};
  {
    std::ifstream in(*file, std::ios::binary);
    in.read(reinterpret_cast<char *>(base), sizeof base);
  }
  if (plat::le32(base + kPrimarySequenceAt) == plat::le32(base + kSecondarySequenceAt))
    return Load(*file) ? 1 : 0;
  DropPrivateCopy();
  auto copy = PrivateCopy(*file);
  if (!copy)
    return 0;
  g_PrivateHiveCopy = *copy;
  (void)RepairHiveFile(*copy);
  if (Load(*copy))
    return 1;
  DropPrivateCopy();
  return 0;
}

int UnloadHiveFile() {
  const bool unloaded = plat::registry::unload_hive(Root::LocalMachine, kOfflineHiveMount).ok();
  if (unloaded)
    DropPrivateCopy();
  return unloaded ? 1 : 0;
}

int CheckRawGateFilterOrder() {
  const int rawGate = FindRawGateFilter();
  if (rawGate < 0) {
    FilterMessage("RawGateがありません!");
    return 0;
  }
  const int partMgr = FindPartMgrFilter();
  if (partMgr < 0) {
    FilterMessage("PartMgrがありません!");
    return 0;
  }
  // "PartMgr" and its terminator take 16 bytes.
  if (rawGate - partMgr == 16)
    return 1;
  if (!RemoveRawGateFilter()) {
    FilterMessage("Rawgateを削除失敗!");
    return 0;
  }
  FilterMessage(InsertRawGateFilter() ? "ReBoot!" : "Rawgateを追加失敗");
  return 0;
}
