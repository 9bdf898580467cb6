// The system's page file as both disk filters know it: its name from the first entry of the
// paging-file list in the registry, and the test of a file object's name against it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace filters {

struct PageFileName {
  std::u16string full; // drive letter, colon and path
  std::u16string path; // the path inside the volume, as file objects name it
};

enum class PageFileLookup { Named, NoList, NoEntry, NoDrive, TooLong };

// The first entry of the paging-file list up to its sizes ("C:\pagefile.sys 2048 4096"). A
// name of more than max_chars characters stays unknown: cut, it would name another file.
inline PageFileLookup ReadPageFileName(size_t max_chars, PageFileName &out) {
  auto key = plat::registry::Key::open(
      plat::registry::Root::LocalMachine,
      "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
  auto files = key ? key->get_multi_string("PagingFiles")
                   : plat::Result<std::vector<std::string>>(plat::fail(2));
  if (!files || files->empty())
    return PageFileLookup::NoList;
  const std::u16string first = plat::text::utf8_to_utf16(files->front());
  if (first.empty())
    return PageFileLookup::NoEntry;
  if (first.size() < 3 || first[1] != u':')
    return PageFileLookup::NoDrive;
  const size_t end = std::min(first.find(u' '), first.size());
  if (end > max_chars || end <= 2)
    return end <= 2 ? PageFileLookup::NoDrive : PageFileLookup::TooLong;
  out.full = first.substr(0, end);
  out.path = first.substr(2, end - 2);
  return PageFileLookup::Named;
}

// Whether a file object's name is the page file's path, in any case.
inline bool IsPageFileName(std::u16string_view name, std::u16string_view path) {
  return !path.empty() && name.size() == path.size() &&
         plat::text::to_upper_windows(name) == plat::text::to_upper_windows(path);
}

} // namespace filters
