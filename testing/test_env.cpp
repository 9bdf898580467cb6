// Linked into every test program: points the tests at this build's programs and fixture
// folder unless the environment already names others.
//
// The programs keep their working files beside themselves (logs, DiskPart scripts, settings,
// exclusion lists), as an installed copy does in its own folder. Tests run in parallel, so each
// test process gets a program folder of its own: a private folder of links to this build's
// programs, removed when the process ends. Two tests never share a script or a log.
//
// It also sets the guard that keeps every test off the build machine's own disks: with
// DUPLORA_TEST_GUARD naming a private folder, this process and every program it starts refuse
// the host machine unless DUPLORA_HOST_DISKS lists the loop devices it may use, and the
// host's places (state, log, temporary files, named objects) lie inside that folder. Tests run
// on machine folders (DUPLORA_MACHINE); a test of host mode names its disks.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

// A fresh private folder under the temporary folder; empty when none could be made.
fs::path private_folder(const char *stem) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::string pattern = ((ec ? fs::path("/tmp") : base) / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return {};
  return pattern;
}

// Whether a file system is mounted anywhere under `folder` (a host-mode test that left a
// volume mounted in its state folder): removing the folder would then delete what the volume
// holds, so it stays.
bool holds_mount(const fs::path &folder) {
  std::ifstream info("/proc/self/mountinfo");
  const std::string prefix = folder.string() + "/";
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

struct TestEnvironment {
  fs::path own_folder;
  fs::path guard_folder;
  pid_t owner = 0;

  TestEnvironment() {
    owner = ::getpid();
    // A guard set by a test program that started this one stays: its folder is the parent's.
    if (const char *set = std::getenv("DUPLORA_TEST_GUARD"); !set || !*set) {
      guard_folder = private_folder("duplora-host");
      // Without a folder of its own the guard still holds, in a folder nobody can make.
      setenv("DUPLORA_TEST_GUARD",
             guard_folder.empty() ? "/nonexistent/duplora-test-guard" : guard_folder.c_str(), 1);
    }
    setenv("DUPLORA_FIXTURE_DIR", DUPLORA_TEST_FIXTURE_DIR, 0);
    if (const char *set = std::getenv("DUPLORA_BIN_DIR"); set && *set)
      return;
    const fs::path programs = DUPLORA_TEST_BIN_DIR;
    own_folder = private_folder("duplora-programs");
    if (own_folder.empty()) {
      setenv("DUPLORA_BIN_DIR", programs.c_str(), 0);
      return;
    }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(programs, ec))
      fs::create_symlink(entry.path(), own_folder / entry.path().filename(), ec);
    setenv("DUPLORA_BIN_DIR", own_folder.c_str(), 1);
  }

  // Only the process that made the folder removes it: a forked child that exits normally must
  // not take it away from its parent.
  ~TestEnvironment() {
    if (owner == 0 || owner != ::getpid())
      return;
    std::error_code ec;
    if (!own_folder.empty())
      fs::remove_all(own_folder, ec);
    if (!guard_folder.empty() && !holds_mount(guard_folder))
      fs::remove_all(guard_folder, ec);
  }
};
TestEnvironment g_test_environment;
} // namespace
