// The viewer's start-up steps that need no window.
#include "health/viewer/viewer_start.h"

#include <cctype>
#include <optional>

#include "platform/clock.h"
#include "platform/services.h"

namespace fs = std::filesystem;
namespace svc = plat::services;

namespace {

// Turns the arguments into a command-line record, builds the data folder, opens the client gate
// and makes sure the broker service runs. `CreateFolderTree` is the base of `PrepareDataFolder`,
// which then fills the folder from the program folder. The service check first asks with query
// rights and takes full rights only when that round has not seen the service running. Failures
// come back as an empty path, 0, false or a failed result.
constexpr const char *kServiceName = "HealthView Service";

// Position of `word` in `text` compared without regard to ASCII case, or npos.
size_t FindNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size())
    return std::string_view::npos;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    // Only `text` is raised to upper case, so `word` must be given in capitals.
    while (j < word.size() && std::toupper(static_cast<unsigned char>(text[i + j])) ==
                                  static_cast<unsigned char>(word[j]))
      ++j;
    if (j == word.size())
      return i;
  }
  return std::string_view::npos;
}

} // namespace

ViewerCommandLine ParseViewerCommandLine(const std::vector<std::string> &args) {
  std::string line;
  for (const auto &a : args)
    line += (line.empty() ? "" : " ") + a;
  ViewerCommandLine c;
  c.disable = FindNoCase(line, "DISABLE") != std::string::npos;
  c.mediastart = FindNoCase(line, "MEDIASTART") != std::string::npos;
  constexpr std::string_view kLogPath = "LOGPATH:\"";
  if (size_t at = FindNoCase(line, kLogPath); at != std::string::npos) {
    const size_t begin = at + kLogPath.size();
    // Without a closing quote the folder stays empty. The search runs over the joined line, so a
    // folder whose blank split it into two arguments is whole again.
    if (size_t end = line.find('"', begin); end != std::string::npos)
      c.log_path = line.substr(begin, end - begin);
  }
  return c;
}

bool PathFound(const fs::path &path) {
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as found and no copy is tried over it.
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

int CreateFolderTree(const fs::path &folder) {
  const fs::path parent = folder.parent_path();
  if (folder.empty() || parent.empty() || parent == folder)
    return 0;
  std::error_code ec;
  // `create_directory` returns false for a folder that is already there; the second test turns
  // that into success.
  if (fs::create_directory(folder, ec) || fs::is_directory(folder, ec))
    return 1;
  if (PathFound(parent))
    return 0; // the parent is there, yet the folder cannot be made
  // With only /a present, /a/b/c fails above, this call makes /a/b, and the retry below makes c.
  if (CreateFolderTree(parent) == 0)
    return 0;
  return fs::create_directory(folder, ec) || fs::is_directory(folder, ec) ? 1 : 0;
}

fs::path PrepareDataFolder(const fs::path &log_path, const fs::path &program_folder) {
  if (log_path.empty())
    return {};
  const fs::path folder = log_path / "HealthView";
  if (CreateFolderTree(folder) == 0)
    return {};
  for (const char *name : {"AttributeID.ini", "DiskParameters.ini", "HealthView.ini"}) {
    std::error_code ec;
    const fs::path target = folder / name;
    // A failed copy is not reported: the folder is still returned, without that file.
    if (!PathFound(target))
      fs::copy_file(program_folder / name, target, ec);
    // A copy of a read-only installation file must take the viewer's own writes.
    if (PathFound(target))
      fs::permissions(target, fs::perms::owner_write, fs::perm_options::add, ec);
  }
  return folder;
}

plat::Result<plat::NamedSemaphore> CreateClientGate() {
  return plat::NamedSemaphore::create("HEALTHVIEW_SEMAPHORE", 1, 1);
}

bool EnsureBrokerServiceRunning() {
  constexpr int kTries = 3;
  constexpr uint32_t kPauseMs = 3000;
  bool running = false;
  std::optional<svc::Manager> manager;
  for (int i = 0; i < kTries && !manager; ++i) {
    if (auto m = svc::Manager::open(svc::kManagerConnect))
      manager = std::move(*m);
    else if (i + 1 < kTries)
      plat::sleep_ms(kPauseMs);
  }
  for (int i = 0; manager && i < kTries && !running; ++i) {
    auto service = manager->open_service(kServiceName, svc::kServiceQueryStatus);
    if (!service)
      continue; // a failed open tries again at once
    auto status = service->query_status();
    running = status && status->current_state == svc::kRunning;
    if (!running)
      plat::sleep_ms(kPauseMs);
  }
  if (running)
    return true;

  manager.reset();
  for (int i = 0; i < kTries && !manager; ++i)
    if (auto m = svc::Manager::open(svc::kManagerAllAccess))
      manager = std::move(*m);
  for (int i = 0; manager && i < kTries && !running; ++i) {
    auto service = manager->open_service(kServiceName, svc::kServiceAllAccess);
    if (service) {
      auto status = service->query_status();
      // An accepted start request counts as running; the state is not queried again.
      running = (status && status->current_state == svc::kRunning) || service->start().ok();
    }
    // When the manager opens but the service does not, this round takes three pauses of 3 s and
    // the 1 s below, 10 s in all, before the false.
    if (!running)
      plat::sleep_ms(kPauseMs);
  }
  if (manager)
    plat::sleep_ms(1000);
  return running;
}
