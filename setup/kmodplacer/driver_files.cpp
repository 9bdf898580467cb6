// Driver file placement, modification times, and the refreshes of registered drivers.
#include <chrono>
#include <system_error>

#include "platform/registry.h"
#include "platform/text.h"
#include "setup/kmodplacer/driver_setup.h"
#include "setup/kmodplacer/filter_list.h"
#include "setup/kmodplacer/system_folders.h"
#include "setup/kmodplacer/version_resource.h"

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

namespace {

// CopyFile: the target replaced as a whole (written beside it, then renamed over it, so a
// failed copy never leaves a half-written driver), with the source's modification time.
bool CopyFileKeepingTime(const std::string &source, const std::string &target) {
  auto from = HostPathOf(source);
  auto to = HostPathOf(target, plat::fs::Access::Write);
  // An empty target would turn the temporary name into the bare suffix, a file in the current
  // folder.
  if (!from || !to || to->empty())
    return false;
  std::error_code ec;
  // Read before anything is written, so a missing source fails here and leaves the target's folder
  // untouched.
  const fs::file_time_type time = fs::last_write_time(*from, ec);
  if (ec)
    return false;
  fs::path temp = *to;
  temp += ".kmodplacer-new";
  fs::remove(temp, ec);
  if (!fs::copy_file(*from, temp, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(temp, ec);
    return false;
  }
  // The time goes on before the rename, so the target does not show new content under the time of
  // copying. IsNewerFile depends on it: a copy stamped today would look newer than a later
  // delivery built yesterday.
  fs::last_write_time(temp, time, ec);
  if (!ec)
    fs::rename(temp, *to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
  }
  return true;
}

} // namespace

std::string DriverSourcePath(std::string_view name) {
  return ProgramFolder() + "/" + std::string(name);
}

std::string InstalledDriverPath(std::string_view windowsFolder, std::string_view name) {
  std::string path(windowsFolder);
  // "C:\Windows" needs the separator added; "C:\", three characters, already ends in one.
  if (path.size() > 3)
    path += '\\';
  return path + DriverImagePath(name);
}

std::string InstalledDriverPath(std::string_view name) {
  auto windows = WindowsFolder();
  return windows ? InstalledDriverPath(*windows, name) : std::string();
}

std::string DriverImagePath(std::string_view name) {
  return "system32\\drivers\\" + std::string(name);
}

plat::Status ScheduleReplaceAtRestart(std::string_view from, std::string_view to) {
  if (from.empty() || to.empty())
    return plat::fail(plat::kInvalidParameter, "pending file rename");
  auto key = Key::create(Root::LocalMachine, kSessionManagerKey);
  if (!key)
    return key.error();
  // Deletions in the list are a source followed by an empty entry, so the list is kept as raw
  // units and only its closing NUL is taken off before the new pair.
  std::u16string list;
  if (auto old = key->query_value(kPendingRenamesValue))
    list = FilterListFromBytes(old->data);
  // A deletion stored as x NUL NUL NUL becomes x NUL NUL, which keeps its empty target; taking off
  // more would pair x with the next source. A list without a final NUL gets one, so its last entry
  // does not run into the new path.
  if (list.size() >= 2 && list[list.size() - 1] == u'\0' && list[list.size() - 2] == u'\0')
    list.pop_back();
  else if (!list.empty() && list.back() != u'\0')
    list.push_back(u'\0');
  list += plat::text::utf8_to_utf16("\\??\\" + std::string(from));
  list.push_back(u'\0');
  list += plat::text::utf8_to_utf16("!\\??\\" + std::string(to));
  list.push_back(u'\0');
  list.push_back(u'\0');
  return key->set_value(kPendingRenamesValue, plat::registry::kRegMultiSz, FilterListBytes(list));
}

PlaceResult PlaceDriverFile(const std::string &source, const std::string &installed) {
  if (CopyFileKeepingTime(source, installed))
    return PlaceResult::Placed;
  // The restart move uses up the file it moves, so it gets a copy and the delivered source stays.
  // Placed is also returned for a move still pending, so callers cannot take it to mean that the
  // new driver is on disk.
  const std::string backup = source + ".bak";
  if (!CopyFileKeepingTime(source, backup))
    return PlaceResult::BackupFailed;
  if (!ScheduleReplaceAtRestart(backup, installed))
    return PlaceResult::RestartReplaceFailed;
  return PlaceResult::Placed;
}

int64_t FileModifiedSeconds(const std::string &path) {
  auto host = HostPathOf(path);
  if (!host)
    return 0;
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(*host, ec);
  if (ec)
    return 0;
  // The epoch of file_clock is up to the library, so the time is converted before it counts as
  // seconds since 1970. Rounding down makes 10.2 and 10.9 both 10.
  const auto system = std::chrono::file_clock::to_sys(time);
  return std::chrono::floor<std::chrono::seconds>(system).time_since_epoch().count();
}

// A missing file counts as 0, so a missing installed file is older than a source dated after 1970.
// Equal times are not newer, so a second run after a copy places nothing.
bool IsNewerFile(const std::string &source, const std::string &installed) {
  return FileModifiedSeconds(source) > FileModifiedSeconds(installed);
}

bool CDriverSetup::Place(const FilterDriver &driver, int32_t backupCode, int32_t restartCode) {
  switch (PlaceDriverFile(DriverSourcePath(driver.file), InstalledDriverPath(driver.file))) {
  case PlaceResult::Placed:
    return true;
  case PlaceResult::BackupFailed:
    return Fail(backupCode);
  case PlaceResult::RestartReplaceFailed:
    break;
  }
  return Fail(restartCode);
}

bool CDriverSetup::RefreshByTime(const FilterDriver &driver) {
  m_FailedStep = 0;
  if (!IsNewerFile(DriverSourcePath(driver.file), InstalledDriverPath(driver.file)))
    return true;
  return Place(driver, 1, 2);
}

bool CDriverSetup::RefreshVolGuard() {
  m_FailedStep = 0;
  uint32_t sourceMajor = 0, sourceMinor = 0, installedMajor = 0, installedMinor = 0;
  const std::string source = DriverSourcePath(kVolGuard.file);
  const std::string installed = InstalledDriverPath(kVolGuard.file);
  auto sourceHost = HostPathOf(source);
  if (!sourceHost || !ReadDriverVersionTag(*sourceHost, sourceMajor, sourceMinor))
    return Fail(1);
  auto installedHost = HostPathOf(installed);
  // An installed file whose tag cannot be read fails the refresh and is not replaced.
  if (installed.empty() || !installedHost ||
      !ReadDriverVersionTag(*installedHost, installedMajor, installedMinor))
    return Fail(2);
  // Versions decide before times: source 2.0 is placed over installed 1.9, while against installed
  // 2.1 nothing is copied and the result is still true. Each comparison has its own pair of codes
  // for the backup and the restart move.
  if (sourceMajor != installedMajor)
    return sourceMajor < installedMajor || Place(kVolGuard, 3, 4);
  if (sourceMinor != installedMinor)
    return sourceMinor < installedMinor || Place(kVolGuard, 5, 6);
  return !IsNewerFile(source, installed) || Place(kVolGuard, 7, 8);
}
