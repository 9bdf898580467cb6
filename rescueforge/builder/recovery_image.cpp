// Finding this computer's recovery image by the boot configuration or on the volumes.
#include "rescueforge/builder/recovery_image.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"
#include "rescueforge/builder/pipeline_utils.h"
#include "rescueforge/builder/recovery_boot.h"

namespace rescueforge {
namespace {

namespace stdfs = std::filesystem;

// Whether the system drive lies on a GPT disk. A machine's folder that stands in for the
// system drive lies on no disk; the machine's system disk then tells.
int SystemDiskIsGpt() {
  auto letter = plat::letters::system_drive();
  if (!letter)
    return 0;
  auto volume = plat::letters::volume_of_letter(*letter);
  if (!volume)
    return 0;
  if (volume->kind == plat::letters::VolumeEntry::Kind::Partition)
    return volume->style == plat::storage::PartitionStyle::Gpt ? 1 : 0;
  auto machine = plat::current_machine();
  if (volume->kind != plat::letters::VolumeEntry::Kind::Folder || !machine ||
      !(*machine)->system_disk)
    return 0;
  auto layout = plat::storage::read_layout(*(*machine)->system_disk);
  return layout && layout->style == plat::storage::PartitionStyle::Gpt ? 1 : 0;
}

bool BcdeditListing(const std::vector<std::string> &args, std::string &output) {
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  auto run = plat::run("bcdedit.exe", args, options);
  if (!run || run->exit_code != 0)
    return false;
  output = run->output;
  return true;
}

} // namespace

void ListVolumeGuidPaths(std::vector<std::string> &volumes) {
  volumes.clear();
  auto all = plat::letters::volumes();
  if (!all)
    return;
  for (const auto &v : *all) {
    if (!v.remote.empty())
      continue; // a mapped network share is no volume of this computer
    const std::string name = plat::letters::volume_guid_path(v);
    if (name.rfind("\\\\?\\", 0) != 0 || name.back() != '\\')
      break;
    volumes.push_back(name);
  }
}

std::string FindWinreWimOnVolumes(const std::vector<std::string> &volumes) {
  std::printf("%s\n", "Wimre.wimファイルの構成中......");
  for (const auto &volume : volumes) {
    const std::string recovery = volume + "Recovery";
    if (!IsPathPresent(recovery))
      continue;
    const std::string found = FindFileByUpperName(recovery, "WINRE.WIM");
    if (!found.empty())
      return found;
  }
  return {};
}

int GetREPathFromRamDiskDevice(const std::string &loader, int gpt, std::string &path) {
  std::string listing;
  if (!BcdeditListing({"/enum", loader, "/v"}, listing))
    return 0;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("device", 0) != 0)
      continue;
    const auto close = line.find(']');
    if (close == std::string::npos)
      return 0;
    std::string image = line.substr(close + 1);
    if (const auto comma = image.find(','); comma != std::string::npos)
      image.erase(comma);
    std::string volume;
    if (!GetWinREGuid(gpt, volume, 0))
      continue;
    const auto slash = image.rfind('\\');
    if (slash == std::string::npos)
      continue;
    const std::string name = image.substr(slash + 1);
    auto folder = BuilderHostPath("\\\\?\\Volume" + volume + image.substr(0, slash + 1),
                                  plat::fs::Access::Read);
    if (!folder)
      continue;
    std::error_code ec;
    for (const auto &entry : stdfs::directory_iterator(*folder, ec)) {
      if (entry.is_directory(ec) ||
          !plat::text::iequals_windows(entry.path().filename().string(), name))
        continue;
      path = image;
      return 1;
    }
  }
  return 0;
}

std::string GetCurrentOSWimFilePath(std::string *why) {
  std::vector<std::string> volumes;
  ListVolumeGuidPaths(volumes);
  if (volumes.empty()) {
    if (why)
      *why = "ボリュームの取得に失敗しました。";
    return {};
  }
  const int gpt = SystemDiskIsGpt();
  std::string volume, loader, path;
  // The configuration's recovery entry when it can be followed to its image; otherwise (no
  // entry, or one whose volume or image is not there) the image is looked for on the volumes.
  if (GetWinREGuid(gpt, volume, 0) && GetWinREGuidFromBcdEdit(loader) &&
      GetREPathFromRamDiskDevice(loader, gpt, path))
    return "\\\\?\\Volume" + volume + path;
  std::string found = FindWinreWimOnVolumes(volumes);
  if (found.empty() && why)
    *why = "Windows 回復環境(RE)のイメージファイルが見つかりません。";
  return found;
}

} // namespace rescueforge
