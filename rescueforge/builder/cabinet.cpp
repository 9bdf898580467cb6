// Cabinet extraction through libmspack with checked member names.
#include "rescueforge/builder/cabinet.h"

#include <fnmatch.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <mspack.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/text.h"

namespace rescueforge {

namespace {

namespace stdfs = std::filesystem;

// Sets the thread's last error and the optional text, and returns -1 so that an extraction step
// can fail in one return statement.
int failed(uint32_t code, const std::string &text, std::string *why) {
  plat::set_last_error(code);
  if (why)
    *why = text;
  return -1;
}

// The components of a member name, split at '\' and '/'.
std::vector<std::string> components(const std::string &name) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : name) {
    if (c == '\\' || c == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last component is added even when empty, so "a\" gives "a" and ""; IsSafeMemberName relies
  // on this to refuse doubled and trailing separators.
  out.push_back(cur);
  return out;
}

bool matches(const std::string &pattern, const std::string &name) {
  if (pattern == "*")
    return true;
  const std::string p = plat::text::to_upper_windows(pattern);
  const std::string whole = plat::text::to_upper_windows(name);
  const std::string file = components(whole).back();
  // FNM_NOESCAPE keeps '\' an ordinary character, and without FNM_PATHNAME a "*" also spans
  // separators. "BOOT.*" misses SOURCES\BOOT.WIM as a whole name but matches its file part.
  return fnmatch(p.c_str(), whole.c_str(), FNM_NOESCAPE) == 0 ||
         fnmatch(p.c_str(), file.c_str(), FNM_NOESCAPE) == 0;
}

// Makes each folder of `rel` below `base`, refusing a component that exists as a link or a
// file. The folder reached, or empty.
stdfs::path make_folders(const stdfs::path &base, const std::vector<std::string> &dirs) {
  stdfs::path at = base;
  std::error_code ec;
  for (const auto &d : dirs) {
    at /= d;
    // symlink_status does not follow links, so a link to a folder is seen as a link and refused
    // instead of leading the extraction out of the base.
    const auto st = stdfs::symlink_status(at, ec);
    if (stdfs::is_symlink(st))
      return {};
    if (stdfs::exists(st)) {
      if (!stdfs::is_directory(st))
        return {};
      continue;
    }
    // create_directory also returns false when something has appeared at this name since the
    // check, and that counts as a refusal.
    if (!stdfs::create_directory(at, ec))
      return {};
  }
  return at;
}

struct CabdFree {
  void operator()(mscab_decompressor *d) const { mspack_destroy_cab_decompressor(d); }
};

} // namespace

bool IsSafeMemberName(const std::string &name) {
  if (name.empty() || name[0] == '\\' || name[0] == '/')
    return false;
  if (name.size() >= 2 && name[1] == ':')
    return false; // a drive letter, or a stream name after a colon
  // Colons are refused in later components too, so dir\file:x fails here although the test above
  // passes it.
  for (const auto &c : components(name)) {
    if (c.empty() || c == "." || c == ".." || c.find(':') != std::string::npos)
      return false;
  }
  return true;
}

int ExtractCabinetMembers(const std::string &cabinet, const std::string &destFolder,
                          const std::string &pattern, std::string *why) {
  std::unique_ptr<mscab_decompressor, CabdFree> cabd(mspack_create_cab_decompressor(nullptr));
  if (!cabd)
    return failed(plat::kNotEnoughMemory, "the cabinet reader could not be made", why);
  mscabd_cabinet *cab = cabd->open(cabd.get(), cabinet.c_str());
  if (!cab)
    return failed(cabd->last_error(cabd.get()) == MSPACK_ERR_OPEN ? plat::kFileNotFound
                                                                  : plat::kInvalidData,
                  "the cabinet " + cabinet + " cannot be read", why);
  // Declared after cabd and therefore destroyed before it: the cabinet is closed while its
  // decompressor still exists, on each return path below. The members that `wanted` points to
  // belong to cab and are valid until then.
  struct CabClose {
    mscab_decompressor *d;
    mscabd_cabinet *c;
    ~CabClose() { d->close(d, c); }
  } closer{cabd.get(), cab};

  // Every name is checked before the first member is written.
  std::vector<mscabd_file *> wanted;
  for (mscabd_file *f = cab->files; f; f = f->next) {
    const std::string name = f->filename ? f->filename : "";
    // Checked before the pattern, so one bad name refuses the cabinet even when that member was
    // not asked for.
    if (!IsSafeMemberName(name))
      return failed(plat::kInvalidName,
                    "the cabinet " + cabinet + " has the member \"" + name +
                        "\", whose name leaves the destination folder; nothing was extracted",
                    why);
    if (matches(pattern, name))
      wanted.push_back(f);
  }
  std::error_code ec;
  stdfs::create_directories(destFolder, ec);
  // The outcome of create_directories is judged here: an existing folder is fine, a link in its
  // place is not.
  if (!stdfs::is_directory(destFolder, ec) || stdfs::is_symlink(stdfs::symlink_status(destFolder)))
    return failed(plat::kPathNotFound, "the folder " + destFolder + " cannot be made", why);
  int count = 0;
  for (mscabd_file *f : wanted) {
    const std::string name = f->filename;
    auto parts = components(name);
    const std::string file = parts.back();
    parts.pop_back();
    const stdfs::path folder = make_folders(destFolder, parts);
    // Members already renamed into place stay there when a later one fails here or below.
    if (folder.empty())
      return failed(plat::kAccessDenied,
                    "the folder of the member \"" + name + "\" cannot be made safely", why);
    const stdfs::path target = folder / file;
    // A fresh file nobody could prepare a link for, which the extraction then fills.
    stdfs::path part;
    if (!plat::File::create_unique(folder, ".cabinet-", &part, 0644))
      return failed(plat::kAccessDenied,
                    "the member \"" + name + "\" cannot be extracted into its folder", why);
    if (cabd->extract(cabd.get(), f, part.c_str()) != MSPACK_ERR_OK) {
      stdfs::remove(part, ec);
      return failed(cabd->last_error(cabd.get()) == MSPACK_ERR_WRITE ? plat::kDiskFull
                                                                     : plat::kInvalidData,
                    "the member \"" + name + "\" of " + cabinet + " could not be extracted", why);
    }
    // Tested with symlink_status, so a link to a folder is not taken for a folder; the rename then
    // replaces the link itself.
    if (stdfs::is_directory(stdfs::symlink_status(target, ec))) {
      stdfs::remove(part, ec);
      return failed(plat::kAccessDenied, "the member \"" + name + "\" would replace a folder", why);
    }
    // Both names are in the same folder, hence on one file system, so the rename swaps the whole
    // file in at once.
    stdfs::rename(part, target, ec);
    if (ec) {
      stdfs::remove(part, ec);
      return failed(plat::kWriteFault, "the member \"" + name + "\" could not be put in place",
                    why);
    }
    ++count;
  }
  // Zero is a valid result: no name matched the pattern.
  return count;
}

int ExtractCabinet(const std::string &cabinetPath, const std::string &destFolder) {
  return ExtractCabinetMembers(cabinetPath, destFolder, "*") >= 0 ? 1 : 0;
}

} // namespace rescueforge
