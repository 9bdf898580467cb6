// Linked into every test program: points the tests at this build's programs and fixture
// folder unless the environment already names others.
//
// The programs keep their working files beside themselves (logs, DiskPart scripts, settings,
// exclusion lists), as an installed copy does in its own folder. Tests run in parallel, so each
// test process gets a program folder of its own: a private folder of links to this build's
// programs, removed when the process ends. Two tests never share a script or a log.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

struct TestEnvironment {
  fs::path own_folder;
  pid_t owner = 0;

  TestEnvironment() {
    setenv("DUPLORA_FIXTURE_DIR", DUPLORA_TEST_FIXTURE_DIR, 0);
    if (const char *set = std::getenv("DUPLORA_BIN_DIR"); set && *set)
      return;
    const fs::path programs = DUPLORA_TEST_BIN_DIR;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : base) / "duplora-programs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      setenv("DUPLORA_BIN_DIR", programs.c_str(), 0);
      return;
    }
    own_folder = pattern;
    owner = ::getpid();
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
    fs::remove_all(own_folder, ec);
  }
};
TestEnvironment g_test_environment;
} // namespace
