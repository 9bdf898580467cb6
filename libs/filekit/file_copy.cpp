// Copy, folder and drive-letter exports: file and tree copies with progress and an overwrite
// question, folder creation and deletion, and moving a drive letter.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "libs/filekit/fk_paths.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"

using namespace filekit;

namespace {

constexpr size_t kChunk = 1 << 20;

bool cancelled(int *cancel) {
  return cancel && std::atomic_ref<int>(*cancel).load(std::memory_order_acquire) == 1;
}

void report(const FK_PROGRESS_CTRL *progress, uint64_t done, uint64_t total) {
  if (!progress)
    return;
  const int percent = total < 1 ? 0 : static_cast<int>(done * 100 / total);
  if (progress->SetRange)
    progress->SetRange(progress->user, 0, 100);
  if (progress->SetPos)
    progress->SetPos(progress->user, percent);
}

void set_pos(const FK_PROGRESS_CTRL *progress, int pos) {
  if (progress && progress->SetPos)
    progress->SetPos(progress->user, pos);
}

// Copies one file, replacing the target. The bytes go to a temporary name beside the target
// that is renamed over it only when complete, so a failed or cancelled copy leaves no
// half-written file under the target's name. Keeps the last-write time and permissions.
// Answers 0 or a Windows error number (kCancelled when stopped).
uint32_t copy_file(const stdfs::path &src, const stdfs::path &dst, int *cancel,
                   const FK_PROGRESS_CTRL *progress) {
  if (cancelled(cancel))
    return plat::kCancelled;
  auto in = plat::File::open(src, plat::FileAccess::Read);
  if (!in)
    return in.error().code;
  auto st = in->status();
  if (!st || st->directory)
    return plat::kAccessDenied;
  // The partial copy gets a fresh name nobody could prepare: the target's folder may be one
  // every user writes to, and a link planted under a name known beforehand would be followed.
  stdfs::path temp;
  auto out = plat::File::create_unique(dst.parent_path(), "." + dst.filename().string() + ".fkpart",
                                       &temp);
  if (!out)
    return out.error().code;
  uint32_t code = 0;
  const uint64_t total = st->size;
  uint64_t done = 0;
  std::vector<uint8_t> buffer(kChunk);
  for (;;) {
    if (cancelled(cancel)) {
      code = plat::kCancelled;
      break;
    }
    auto n = in->read_some(buffer);
    if (!n) {
      code = n.error().code;
      break;
    }
    if (*n == 0)
      break;
    if (auto w = out->write_all(std::span(buffer).first(*n)); !w) {
      code = w.error().code;
      break;
    }
    done += *n;
    report(progress, done, total);
  }
  if (code == 0) {
    (void)out->set_permissions(st->mode);
    (void)out->set_times(st->access_time, st->write_time);
  }
  if (auto closed = out->close(); !closed && code == 0)
    code = closed.error().code;
  std::error_code ec;
  if (code == 0) {
    stdfs::rename(temp, dst, ec);
    if (ec)
      code = plat::error_from_errno(ec.value());
  }
  if (code != 0)
    stdfs::remove(temp, ec);
  return code;
}

// Copies a file to a full target name, creating the target's folder; a target that is an
// existing folder receives the file under its own name.
uint32_t copy_to(const stdfs::path &src, stdfs::path dst) {
  std::error_code ec;
  if (stdfs::is_directory(dst, ec))
    dst /= src.filename();
  stdfs::create_directories(dst.parent_path(), ec);
  return copy_file(src, dst, nullptr, nullptr);
}

std::string join(const std::string &to, const std::string &name);

// Copies the contents of the folder `from` (resolved to `src`) into another, creating folders
// as needed; every failure is kept and the first one answered.
uint32_t copy_contents(const std::string &from, const stdfs::path &src, const stdfs::path &dst) {
  std::error_code ec;
  stdfs::create_directories(dst, ec);
  if (!stdfs::is_directory(dst, ec))
    return plat::kPathNotFound;
  auto entries = list_folder(src);
  if (!entries)
    return plat::kAccessDenied;
  uint32_t first = 0;
  for (const auto &e : *entries) {
    uint32_t code;
    if (e.folder) {
      code = copy_contents(join(from, e.name), src / e.name, dst / e.name);
    } else {
      auto file = entry_host(from, src, e);
      code = file ? copy_file(*file, dst / e.name, nullptr, nullptr) : plat::kFileNotFound;
    }
    if (code && !first)
      first = code;
  }
  return first;
}

// One copy as the shell's file operation makes it: a source ending in a separator and "*.*"
// copies the folder's contents into the target folder; any other source is a file copied
// to the target name. Answers 0 or a Windows error number.
struct CopyPair {
  std::string from, to;
  bool contents = false;
};

uint32_t run_copy(const std::vector<CopyPair> &pairs) {
  uint32_t first = 0;
  for (const auto &p : pairs) {
    auto src = resolve(p.from);
    auto dst = resolve(p.to, plat::fs::Access::Write);
    uint32_t code;
    if (!src || !dst)
      code = plat::kPathNotFound;
    else
      code = p.contents ? copy_contents(p.from, *src, *dst) : copy_to(*src, *dst);
    if (code && !first)
      first = code;
  }
  return first;
}

// The name part of a path: from its last separator on; with keepFullPath the path without
// its drive (a host path keeps all of itself).
std::string name_part(const std::string &path, bool keep_full_path) {
  if (keep_full_path) {
    if (is_host_form(path))
      return path;
    const size_t at = path.find_first_of("\\/", 2);
    return at == std::string::npos ? std::string() : path.substr(at);
  }
  const size_t at = last_sep(path);
  return at == std::string::npos ? std::string() : path.substr(at);
}

std::string without_leading_seps(std::string s) {
  while (!s.empty() && is_sep(s.front()))
    s.erase(0, 1);
  return s;
}

// The target path `to` + the name part, in the target's form.
std::string join(const std::string &to, const std::string &name) {
  const char sep = sep_of(to);
  std::string tail = without_leading_seps(name);
  for (char &c : tail)
    if (is_sep(c))
      c = sep;
  return trim_trailing_seps(to) + sep + tail;
}

bool has_sep(const std::string &path) { return last_sep(path) != std::string::npos; }

// Asks whether an existing target is to be replaced.
int overwrite_prompt(const std::string &name) {
  char text[1024];
  std::snprintf(text, sizeof text, "宛先には既に \"%s\" という名前のファイルが存在します",
                name.c_str());
  // Three choices, each saying what it does (yes replaces, no skips, cancel ends the copy).
  switch (plat::ask(text, "ファイルの置換またはスキップ", plat::Buttons::YesNoCancel,
                    {"ファイルを置き換える(&R)", "ファイルは置き換えずスキップする(&S)",
                     "コピーをキャンセルする(&C)"},
                    plat::Icon::Question, plat::Answer::Yes)) {
  case plat::Answer::Yes:
    return FK_OVERWRITE_REPLACE;
  case plat::Answer::No:
    return FK_OVERWRITE_SKIP;
  case plat::Answer::Cancel:
    return FK_OVERWRITE_CANCEL;
  default:
    return 2;
  }
}

void set_code(int *code, int value) {
  if (code)
    *code = value;
}

// The file copy of the walk: to the folder `to` under the file's own name.
struct NoneShell {
  int *cancel;
  const FK_PROGRESS_CTRL *progress;
  std::string filter;
  bool all_ok = true;
  int copied = 0;
};

void walk_copy(NoneShell &w, std::string from, const std::string &to) {
  if (!ends_with_sep(from))
    from += sep_of(from);
  auto host = resolve(from);
  auto entries = host ? list_folder(*host) : std::nullopt;
  if (!entries) {
    w.all_ok = false;
    return;
  }
  for (const auto &e : *entries) {
    const std::string src = from + e.name;
    const std::string dst = to + sep_of(to) + e.name;
    if (e.folder) {
      if (w.filter.empty() && !CreateFolders(dst.c_str()))
        w.all_ok = false;
      walk_copy(w, src, dst);
      continue;
    }
    set_pos(w.progress, 0);
    if (!w.filter.empty() && !matches_filter(dst, w.filter))
      continue;
    auto s = resolve(src);
    auto d = CreateFolders(to.c_str()) ? resolve(dst, plat::fs::Access::Write) : std::nullopt;
    if (!s || !d || copy_file(*s, *d, w.cancel, w.progress) != 0) {
      w.all_ok = false;
      continue;
    }
    set_pos(w.progress, 100);
    ++w.copied;
  }
}

} // namespace

extern "C" {

FK_BOOL CopyFiles(const char *from, const char *to, int quiet, uint16_t extraFlags, void *owner) {
  (void)quiet, (void)extraFlags, (void)owner;
  return guarded<FK_BOOL>(0, [&] {
    std::string src = trim_trailing_seps(str(from));
    const std::string dst = str(to);
    if (src.empty() || dst.empty())
      return 0;
    auto attr = attributes_of(src);
    if (!attr || !has_sep(src))
      return 0;
    CopyPair pair{src, dst, (*attr & kAttrDirectory) != 0};
    if (!pair.contents)
      pair.to = join(dst, name_part(src, false));
    return run_copy({pair}) == 0 ? 1 : 0;
  });
}

FK_BOOL CopyFilesEx(const char *from, const char *to, int quiet, uint16_t extraFlags,
                    int keepFolderName, int keepFullPath, uint64_t promptLimit, int *code,
                    void *owner) {
  (void)owner;
  return guarded<FK_BOOL>(0, [&] {
    const std::string src = trim_trailing_seps(str(from));
    const std::string dst = str(to);
    if (src.empty() || dst.empty())
      return set_code(code, -2), 0;
    auto attr = attributes_of(src);
    if (!attr)
      return set_code(code, -3), 0;
    if (!has_sep(src))
      return set_code(code, -4), 0;
    const std::string name = name_part(src, keepFullPath == 1);
    CopyPair pair{src, dst, (*attr & kAttrDirectory) != 0};
    if (pair.contents) {
      if (keepFolderName == 1 || keepFullPath == 1)
        pair.to = join(dst, name);
    } else {
      pair.to = join(dst, name);
      const uint64_t size = length_of(src).value_or(0);
      if (size <= promptLimit && quiet == 0 && !(extraFlags & FK_FOF_NOCONFIRMATION)) {
        auto target = resolve(pair.to, plat::fs::Access::Write);
        auto source = resolve(src);
        if (!target || !source)
          return set_code(code, static_cast<int>(plat::kPathNotFound)), 0;
        std::error_code ec;
        if (stdfs::exists(*target, ec)) {
          const int answer = overwrite_prompt(without_leading_seps(name));
          if (answer == FK_OVERWRITE_SKIP || answer == 2)
            return set_code(code, 183), 0;
          if (answer == FK_OVERWRITE_CANCEL)
            return set_code(code, -1), 0;
        }
        stdfs::create_directories(target->parent_path(), ec);
        const uint32_t result = copy_file(*source, *target, nullptr, nullptr);
        set_code(code, static_cast<int>(result));
        return result == 0 ? 1 : 0;
      }
    }
    const uint32_t result = run_copy({pair});
    set_code(code, static_cast<int>(result));
    return result == 0 ? 1 : 0;
  });
}

FK_BOOL CopyFilesMultiEx(const char *const *sources, int count, const char *to, int quiet,
                         uint16_t extraFlags, int keepFolderName, int keepFullPath, int *code,
                         void *owner) {
  (void)quiet, (void)extraFlags, (void)owner;
  return guarded<FK_BOOL>(0, [&] {
    if (!sources)
      return set_code(code, -1), 0;
    const std::string dst = str(to);
    if (count <= 0 || dst.empty())
      return set_code(code, -2), 0;
    std::vector<CopyPair> pairs;
    for (int i = 0; i < count; ++i) {
      const std::string src = trim_trailing_seps(str(sources[i]));
      auto attr = attributes_of(src);
      if (!attr) {
        set_code(code, -5);
        continue;
      }
      if (!has_sep(src)) {
        set_code(code, -6);
        continue;
      }
      const std::string name = name_part(src, keepFullPath == 1);
      CopyPair pair{src, dst, (*attr & kAttrDirectory) != 0};
      if (!pair.contents || keepFolderName == 1 || keepFullPath == 1)
        pair.to = join(dst, name);
      pairs.push_back(std::move(pair));
    }
    if (pairs.empty())
      return set_code(code, -7), 0;
    const uint32_t result = run_copy(pairs);
    set_code(code, static_cast<int>(result));
    return result == 0 ? 1 : 0;
  });
}

FK_BOOL CopyFilesNoneShell(const char *from, const char *to, int *cancel,
                           const FK_PROGRESS_CTRL *progress, const char *extensionFilter) {
  return guarded<FK_BOOL>(0, [&] {
    const std::string src = str(from), dst = str(to);
    if (src.empty() || dst.empty())
      return 0;
    auto attr = attributes_of(src);
    if (!attr)
      return 0;
    if (!(*attr & kAttrDirectory)) {
      const size_t cut = last_sep(trim_trailing_seps(src));
      const std::string name = cut == std::string::npos ? src : src.substr(cut + 1);
      auto s = resolve(src);
      auto d = resolve(dst + sep_of(dst) + name, plat::fs::Access::Write);
      if (!s || !d)
        return 0;
      set_pos(progress, 0);
      if (copy_file(*s, *d, cancel, progress) != 0)
        return 0;
      set_pos(progress, 100);
      return 1;
    }
    NoneShell w{cancel, progress, str(extensionFilter)};
    walk_copy(w, src, dst);
    return w.all_ok && w.copied > 0 ? 1 : 0;
  });
}

FK_BOOL CreateFolders(const char *path) {
  return guarded<FK_BOOL>(0, [&] {
    const std::string p = str(path);
    if (!has_sep(p))
      return 0;
    auto host = resolve(p, plat::fs::Access::Write);
    if (!host)
      return 0;
    std::error_code ec;
    stdfs::create_directories(*host, ec);
    return stdfs::is_directory(*host, ec) ? 1 : 0;
  });
}

FK_BOOL DeleteFolders(const char *path, int quiet, void *owner) {
  (void)quiet, (void)owner;
  return guarded<FK_BOOL>(0, [&] {
    const std::string p = str(path);
    if (p.empty())
      return 0;
    auto host = resolve(p, plat::fs::Access::Write);
    if (!host)
      return 0;
    auto st = plat::file_status(*host, false);
    if (!st || !st->directory)
      return 0;
    // A volume's root is not a folder that can be deleted.
    const stdfs::path canonical = stdfs::weakly_canonical(*host);
    if (canonical == canonical.root_path())
      return 0;
    if (!is_host_form(p)) {
      auto root = plat::fs::root_of(p.front());
      if (root && stdfs::weakly_canonical(*root) == canonical)
        return 0;
    }
    std::error_code ec;
    stdfs::remove_all(*host, ec);
    return !ec && !stdfs::exists(*host, ec) ? 1 : 0;
  });
}

FK_BOOL ChangeDriveLetter(char oldLetter, char newLetter) {
  return guarded<FK_BOOL>(
      0, [&] { return plat::letters::change_letter(oldLetter, newLetter) ? 1 : 0; });
}

} // extern "C"
