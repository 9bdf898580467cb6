// takeown: the stand-in for Windows' ownership tool, "takeown /F <path> [/R] [/A] [/D Y|N]".
//
// Makes the administrators (here: root, uid 0) with /A, else the running user, the owner of the
// file or folder and, with /R, of everything below it. Links are given the new owner as links
// and never followed, so nothing outside the tree changes; only paths on the machine's
// volumes or inside the machine's own folder are taken (MachineHostPath). Exit codes: 0 done;
// 1 a bad argument, a path out of reach or an entry whose owner could not be changed, each with
// a line "ERROR: ..." naming the path.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/main_guard.h"
#include "platform/text.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

namespace stdfs = std::filesystem;
using plat::text::iequals_windows;

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return 1;
}

int Run(int argc, char **argv) {
  std::string target;
  bool recurse = false, admins = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (iequals_windows(a, "/F") && i + 1 < argc)
      target = argv[++i];
    else if (iequals_windows(a, "/R"))
      recurse = true;
    else if (iequals_windows(a, "/A"))
      admins = true;
    else if (iequals_windows(a, "/D") && i + 1 < argc)
      ++i; // the answer for folders without list rights: there are none here
    else
      return fail("Invalid argument/option - '" + a + "'.");
  }
  if (target.empty())
    return fail("take ownership: /F <path> is needed.");
  auto root = rescueforge::MachineHostPath(target, plat::fs::Access::Write);
  std::error_code ec;
  if (!root || !stdfs::exists(stdfs::symlink_status(*root, ec)))
    return fail("take ownership: the path " + target + " is not a file or folder of this machine.");
  const uid_t owner = admins ? 0 : ::geteuid();
  int failed = 0;
  auto own = [&](const stdfs::path &p) {
    if (::lchown(p.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      std::fprintf(stderr, "ERROR: take ownership of \"%s\" failed.\n", p.c_str());
      ++failed;
      return;
    }
    std::printf("SUCCESS: The file (or folder): \"%s\" now owned by %s.\n", p.c_str(),
                admins ? "the administrators group" : "the current user");
  };
  own(*root);
  if (recurse && stdfs::is_directory(stdfs::symlink_status(*root, ec))) {
    for (stdfs::recursive_directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
      own(it->path());
    if (ec)
      return fail("take ownership: listing below " + target + " failed.");
  }
  return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
