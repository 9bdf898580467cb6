// icacls: the stand-in for Windows' access-list tool, for the one form the suite runs:
// "icacls <path> [/T] /grant <who>:<rights>" with <who> Administrators or SYSTEM (both root
// here) and <rights> F, M, RX, R or W.
//
// Here root is the administrators' account: a grant gives the owner class of each entry the
// rights (F and M: read and write, plus search on folders and run on files that had it; RX and
// R read; W write) when root owns the entry, which takeown /A makes so. An entry owned by
// someone else is counted as failed: its owner's rights are not root's to hand out. Links
// are not followed. Only paths on the machine's volumes or inside the machine's own folder
// are taken. Any other form is refused with a line naming it. Exit codes: 0 every entry done;
// 1 a bad argument, a path out of reach or a failed entry.
#include <sys/stat.h>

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
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int Run(int argc, char **argv) {
  std::string target, grant;
  bool recurse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (iequals_windows(a, "/T"))
      recurse = true;
    else if (iequals_windows(a, "/grant") && i + 1 < argc)
      grant = argv[++i];
    else if (target.empty() && !a.empty())
      target = a; // the path comes first; host paths begin with '/' too
    else
      return fail("Invalid parameter \"" + a + "\": only <path> [/T] /grant is done here.");
  }
  if (target.empty() || grant.empty())
    return fail("icacls: <path> and /grant <who>:<rights> are needed.");
  const auto colon = grant.rfind(':');
  const std::string who = grant.substr(0, colon);
  const std::string rights = colon == std::string::npos ? "" : grant.substr(colon + 1);
  if (!iequals_windows(who, "Administrators") && !iequals_windows(who, "SYSTEM"))
    return fail("icacls: granting rights to " + who + " is not possible here.");
  mode_t add = 0;
  bool search = false;
  if (iequals_windows(rights, "F") || iequals_windows(rights, "M")) {
    add = S_IRUSR | S_IWUSR;
    search = true;
  } else if (iequals_windows(rights, "RX") || iequals_windows(rights, "R")) {
    add = S_IRUSR;
    search = iequals_windows(rights, "RX");
  } else if (iequals_windows(rights, "W")) {
    add = S_IWUSR;
  } else {
    return fail("icacls: the rights \"" + rights + "\" are not granted here.");
  }
  auto root = rescueforge::MachineHostPath(target, plat::fs::Access::Write);
  std::error_code ec;
  if (!root || !stdfs::exists(stdfs::symlink_status(*root, ec)))
    return fail(target + ": The system cannot find the file specified.");
  int done = 0, failed = 0;
  auto grant_one = [&](const stdfs::path &p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
      return; // links carry no rights of their own
    mode_t mode = st.st_mode | add;
    if (search && S_ISDIR(st.st_mode))
      mode |= S_IXUSR;
    if (st.st_uid != 0 || ::chmod(p.c_str(), mode & 07777) != 0) {
      std::fprintf(stderr, "%s: Access is denied.\n", p.c_str());
      ++failed;
      return;
    }
    std::printf("processed file: %s\n", p.c_str());
    ++done;
  };
  grant_one(*root);
  if (recurse && stdfs::is_directory(stdfs::symlink_status(*root, ec))) {
    for (stdfs::recursive_directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec))
      grant_one(it->path());
    if (ec)
      return fail("icacls: listing below " + target + " failed.");
  }
  std::printf("Successfully processed %d files; Failed processing %d files\n", done, failed);
  return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
