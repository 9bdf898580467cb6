// Folder walk exports: counts, byte totals, file lists, list-control rows, and the two small
// path tests.

#include <atomic>
#include <cstdio>
#include <ctime>

#include "libs/filekit/fk_paths.h"
#include "platform/file.h"

using namespace filekit;

namespace {

// The caller's cancel flag may be set from another thread at any time.
bool cancelled(int *cancel) {
  // Only the value 1 stops a walk, and a null flag means that it cannot be cancelled.
  return cancel && std::atomic_ref<int>(*cancel).load(std::memory_order_acquire) == 1;
}

std::string with_sep(std::string folder) {
  if (!ends_with_sep(folder))
    folder += sep_of(folder);
  return folder;
}

// Days since 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year is taken to start in March, so the leap day falls at its end and the month formula
  // needs no leap test. For 2000-03-01 era is 5 while yoe, doy and doe are 0, which gives 5 *
  // 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 of a date and time; nullopt when it is no calendar time.
std::optional<int64_t> seconds_of(const FK_DATETIME &t) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 100 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > kDays[t.month - 1] || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59)
    return std::nullopt;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  // The table lets February run to 29 in any year, so common years are turned away here.
  if (t.month == 2 && t.day == 29 && !leap)
    return std::nullopt;
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

struct ExFilter {
  // A bound that is no calendar time stays empty and then limits nothing.
  std::optional<int64_t> from, to;
  int date_mode = 0;
  uint64_t size = 0;
  int size_mode = 0;
  const FK_LIST_CTRL *list = nullptr;
};

struct Walk {
  uint64_t *files, *folders, *bytes;
  FILE_LIST_ITEM *tail;
  std::string filter;
  int *cancel;
  const ExFilter *ex; // null for the plain walk
};

// Handles one file of the extended walk after the extension test.
void take_ex_file(Walk &w, const std::string &path, const std::optional<stdfs::path> &host) {
  auto st = host ? plat::file_status(*host)
                 : plat::Result<plat::FileStatus>(plat::fail(plat::kFileNotFound, path));
  // A file whose status cannot be had skips the date test and may still be counted and listed.
  const bool have = st.ok();
  if (have && w.ex->date_mode >= 1 && w.ex->date_mode <= 3) {
    const int64_t mtime = st->write_time.tv_sec;
    // Rounds down to midnight UTC, before 1970 too: -1 gives (-1 - 86399) / 86400 * 86400 =
    // -86400, where plain division would give 0. The bounds are not rounded, so a `from` of 00:00
    // takes in that whole day.
    const int64_t date = (mtime >= 0 ? mtime : mtime - 86399) / 86400 * 86400;
    const bool from_after = w.ex->from && *w.ex->from > date;
    const bool to_before = w.ex->to && *w.ex->to < date;
    if ((w.ex->date_mode == 1 && (from_after || to_before)) ||
        (w.ex->date_mode == 2 && from_after) || (w.ex->date_mode == 3 && to_before))
      return;
  }
  auto len = length_of(path);
  if (len) {
    // The total counts the file even when the size test then drops it.
    if (w.bytes)
      *w.bytes += *len;
    // Mode 1 compares whole units of 1024, so a file of 2047 bytes matches a size of 1024. Modes 2
    // and 3 are an inclusive minimum and maximum in bytes. Without a length the test is skipped.
    if ((w.ex->size_mode == 1 && *len / 1024 != w.ex->size / 1024) ||
        (w.ex->size_mode == 2 && *len < w.ex->size) || (w.ex->size_mode == 3 && *len > w.ex->size))
      return;
  }
  const uint64_t length = len.value_or(0);
  if (w.files)
    ++*w.files;
  // The result is ignored, so a path too long for a node is counted but missing from the list.
  if (w.tail)
    append_node(&w.tail, path);
  const FK_LIST_CTRL *list = w.ex->list;
  if (list && list->GetItemCount && list->InsertItem) {
    const int row = list->InsertItem(list->user, list->GetItemCount(list->user), path.c_str());
    // The date and size columns are filled only when the caller also asked for the byte total.
    if (row >= 0 && w.bytes && list->SetItemText) {
      struct tm tm {};
      const time_t t = have ? st->write_time.tv_sec : 0;
      gmtime_r(&t, &tm);
      char text[64];
      std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min);
      list->SetItemText(list->user, row, 1, text);
      // The division drops the remainder: 1023 is shown in bytes, 2047 as 1 KB.
      if (length < 1024)
        std::snprintf(text, sizeof text, "%llu バイト", static_cast<unsigned long long>(length));
      else
        std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>(length / 1024));
      list->SetItemText(list->user, row, 2, text);
    }
  }
}

void walk(Walk &w, std::string folder) {
  if (cancelled(w.cancel))
    return;
  folder = with_sep(std::move(folder));
  auto host = resolve(folder);
  if (!host)
    return;
  auto entries = list_folder(*host);
  if (!entries)
    return;
  for (const auto &e : *entries) {
    if (cancelled(w.cancel))
      return;
    // Links come with `folder` false, so they are handled like files and not entered; a link to a
    // parent folder cannot make the recursion endless.
    if (e.folder) {
      const std::string sub = folder + e.name + sep_of(folder);
      // With a filter set, folders are neither counted nor listed, yet they are still searched for
      // matching files.
      if (w.filter.empty()) {
        if (w.folders)
          ++*w.folders;
        if (w.tail)
          append_node(&w.tail, sub);
      }
      walk(w, sub);
      continue;
    }
    const std::string path = folder + e.name;
    if (!w.filter.empty() && !matches_filter(path, w.filter))
      continue;
    if (w.ex) {
      take_ex_file(w, path, entry_host(folder, *host, e));
      continue;
    }
    if (w.files)
      ++*w.files;
    if (w.bytes)
      if (auto len = length_of(path))
        *w.bytes += *len;
    if (w.tail)
      append_node(&w.tail, path);
  }
}

} // namespace

extern "C" {

// The counters are added to, not reset, so the caller sets their start values; a null output is
// skipped. `tail` is moved along in a local copy, and the caller's own pointer stays at the node
// it passed. After a cancel the results gathered so far remain.
void GetFileCountInFolder(const char *folder, uint64_t *files, uint64_t *folders, uint64_t *bytes,
                          FILE_LIST_ITEM *tail, const char *extensionFilter, int *cancel) {
  guarded_void([&] {
    Walk w{files, folders, bytes, tail, str(extensionFilter), cancel, nullptr};
    walk(w, str(folder));
  });
}

void GetFileCountInFolderEx(const char *folder, uint64_t *files, uint64_t *folders, uint64_t *bytes,
                            FILE_LIST_ITEM *tail, const char *extensionFilter, int *cancel,
                            FK_DATETIME from, FK_DATETIME to, int dateMode, uint64_t size,
                            int sizeMode, const FK_LIST_CTRL *list) {
  guarded_void([&] {
    // The walk keeps only a pointer to `ex`, which therefore has to outlive the call to walk().
    ExFilter ex{seconds_of(from), seconds_of(to), dateMode, size, sizeMode, list};
    Walk w{files, folders, bytes, tail, str(extensionFilter), cancel, &ex};
    walk(w, str(folder));
  });
}

int IsFileExistsInFolder(const char *folder) {
  return guarded<int>(0, [&] {
    auto host = resolve(with_sep(str(folder)));
    if (!host)
      return 0;
    std::error_code ec;
    stdfs::directory_iterator it(*host, ec);
    // One entry of any kind, a subfolder included, is enough for 1; a folder that cannot be opened
    // gives 0 like an empty one.
    return !ec && it != stdfs::directory_iterator() ? 1 : 0;
  });
}

int GetPathIsFileOrFolder(const char *path) {
  return guarded<int>(-1, [&] {
    auto attr = attributes_of(str(path));
    if (!attr)
      return -1;
    return (*attr & kAttrDirectory) ? 2 : 1;
  });
}

} // extern "C"
