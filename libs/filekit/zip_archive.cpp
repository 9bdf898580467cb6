// ZIP archive exports: packing a file or folder into an archive and unpacking one.
#include <unistd.h>
#include <zip.h>

#include <memory>
#include <span>
#include <vector>

#include "libs/filekit/fk_paths.h"
#include "platform/file.h"

using namespace filekit;

namespace {

// The end-of-central-directory record alone: an archive without entries.
constexpr uint8_t kEmptyZip[22] = {0x50, 0x4B, 0x05, 0x06};

void set_result(int *result, int value) {
  if (result)
    *result = value;
}

struct ZipCloser {
  void operator()(zip_t *z) const {
    if (z)
      zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Adds a file or a folder tree under the entry name `name` (folders end with '/'): the
// caller's path `from`, resolved to `host`.
bool add_tree(zip_t *z, const std::string &from, const stdfs::path &host, const std::string &name,
              bool folder) {
  if (!folder) {
    zip_source_t *src = zip_source_file(z, host.c_str(), 0, -1);
    if (!src)
      return false;
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return false;
    }
    return true;
  }
  const std::string dir = name + "/";
  if (zip_name_locate(z, dir.c_str(), 0) < 0 && zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
    return false;
  auto entries = list_folder(host);
  if (!entries)
    return false;
  for (const auto &e : *entries) {
    auto at = e.folder ? std::optional<stdfs::path>(host / e.name) : entry_host(from, host, e);
    if (!at ||
        !add_tree(z, trim_trailing_seps(from) + sep_of(from) + e.name, *at, dir + e.name, e.folder))
      return false;
  }
  return true;
}

// Whether an entry name stays inside the folder it is unpacked into.
bool safe_entry_name(const std::string &name) {
  if (name.empty() || is_sep(name.front()))
    return false;
  if (name.size() >= 2 && name[1] == ':')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    if (name.compare(start, end - start, "..") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

// Writes one entry's bytes to `target` through a temporary name beside it.
bool write_entry(zip_t *z, zip_uint64_t index, const stdfs::path &target) {
  zip_file_t *f = zip_fopen_index(z, index, 0);
  if (!f)
    return false;
  // A fresh name nobody could prepare, as the folder may be one every user writes to.
  stdfs::path temp;
  auto out = plat::File::create_unique(target.parent_path(),
                                       "." + target.filename().string() + ".fkpart", &temp, 0644);
  bool ok = out.ok();
  std::vector<uint8_t> buffer(65536);
  while (ok) {
    const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0)
      break;
    ok = out->write_all(std::span(buffer).first(static_cast<size_t>(n))).ok();
  }
  zip_fclose(f);
  if (out && !out->close())
    ok = false;
  std::error_code ec;
  if (ok) {
    stdfs::rename(temp, target, ec);
    ok = !ec;
  }
  if (!ok && out)
    stdfs::remove(temp, ec);
  return ok;
}

} // namespace

extern "C" {

FK_BOOL CompressToZip(const char *source, const char *zipPath, int quiet, int *result) {
  (void)quiet;
  return guarded<FK_BOOL>(0, [&] {
    const std::string src = trim_trailing_seps(str(source));
    auto src_host = resolve(src);
    auto attr = src_host ? read_attributes(*src_host) : std::nullopt;
    if (!attr)
      return set_result(result, -1), 0;
    const bool folder = *attr & kAttrDirectory;
    if (folder && IsFileExistsInFolder(src.c_str()) != 1)
      return set_result(result, -2), 0;
    std::string archive = str(zipPath);
    if (archive.empty())
      return set_result(result, -3), 0;
    if (!iends_with(archive, ".zip"))
      archive += ".zip";
    auto host = resolve(archive, plat::fs::Access::Write);
    if (!host)
      return set_result(result, -4), 0;
    auto created = plat::File::open(*host, plat::FileAccess::CreateNew, 0644);
    if (created) {
      const bool written = created->write_all(kEmptyZip).ok();
      if (!created->close() || !written) {
        std::error_code ec;
        stdfs::remove(*host, ec);
        return set_result(result, -5), 0;
      }
    } else if (created.error().code != plat::kFileExists) {
      return set_result(result, -4), 0;
    }
    // An existing archive is added to, not replaced.
    int error = 0;
    ZipPtr z(zip_open(host->c_str(), 0, &error));
    if (!z)
      return set_result(result, -7), 0;
    const std::string name = src_host->filename().string();
    if (!add_tree(z.get(), src, *src_host, name, folder))
      return set_result(result, -8), 0;
    // libzip writes a temporary file and renames it over the archive when complete.
    if (zip_close(z.get()) != 0)
      return set_result(result, -8), 0;
    (void)z.release(); // zip_close freed it
    set_result(result, 0);
    return 1;
  });
}

FK_BOOL CompressToZipT(const char *source, const char *zipPath, int quiet, int *result) {
  if (!source || !zipPath || !*source || !*zipPath)
    return 0;
  return CompressToZip(source, zipPath, quiet, result);
}

FK_BOOL ExtractFromZip(const char *zipPath, const char *toFolder, int quiet) {
  (void)quiet;
  return guarded<FK_BOOL>(0, [&] {
    const std::string archive = str(zipPath), to = str(toFolder);
    if (archive.empty() || to.empty())
      return 0;
    CreateFolders(to.c_str());
    auto host = resolve(archive);
    if (!host)
      return 0;
    int error = 0;
    ZipPtr z(zip_open(host->c_str(), ZIP_RDONLY, &error));
    if (!z)
      return 0;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
      const char *n = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
      // An entry that would land outside the folder refuses the whole archive.
      if (!n || !safe_entry_name(n))
        return 0;
      names.emplace_back(n);
    }
    const char sep = sep_of(to);
    bool ok = true;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string rel = names[i];
      const bool folder = !rel.empty() && is_sep(rel.back());
      for (char &c : rel)
        if (is_sep(c))
          c = sep;
      auto target =
          resolve(trim_trailing_seps(to) + sep + trim_trailing_seps(rel), plat::fs::Access::Write);
      if (!target) {
        ok = false;
        continue;
      }
      std::error_code ec;
      if (folder) {
        stdfs::create_directories(*target, ec);
        ok = ok && stdfs::is_directory(*target, ec);
        continue;
      }
      stdfs::create_directories(target->parent_path(), ec);
      ok = write_entry(z.get(), i, *target) && ok;
    }
    return ok ? 1 : 0;
  });
}

} // extern "C"
