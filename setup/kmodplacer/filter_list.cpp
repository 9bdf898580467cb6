// UpperFilters list editing on raw UTF-16 units.
#include "setup/kmodplacer/filter_list.h"

#include "platform/text.h"

namespace {

// Edits lists of NUL-terminated entries held as one string of UTF-16 units, addressed by unit
// position and not by entry number. The scans share one pattern: EntryEnd finds the end of an
// entry, an end equal to its start marks the closing empty entry, and the next entry begins one
// unit further on. Insertions and removals build a new string from slices of the old one, and the
// insertions finish with TerminateFilterList.
bool EntryEquals(std::u16string_view entry, std::u16string_view name, bool ignoreCase) {
  return ignoreCase ? plat::text::iequals_windows(entry, name) : entry == name;
}

// The end (exclusive, without its NUL) of the entry that starts at `pos`.
size_t EntryEnd(std::u16string_view list, size_t pos) {
  size_t end = list.find(u'\0', pos);
  return end == std::u16string_view::npos ? list.size() : end;
}

// The unit position of the closing empty entry, or the list's size when it has none.
size_t ClosingEntry(std::u16string_view list) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = EntryEnd(list, pos);
    if (end == pos)
      return pos;
    // Behind an unterminated last entry this becomes size + 1, which also ends the loop.
    pos = end + 1;
  }
  return list.size();
}

void AppendEntry(std::u16string &out, std::u16string_view entry) {
  out.append(entry);
  out.push_back(u'\0');
}

} // namespace

// Joins byte pairs with the low byte first, so 0x41 0x00 becomes 0x0041; three bytes give one
// unit.
std::u16string FilterListFromBytes(std::span<const uint8_t> bytes) {
  std::u16string list(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < list.size(); ++i)
    list[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return list;
}

std::vector<uint8_t> FilterListBytes(std::u16string_view list) {
  std::vector<uint8_t> bytes(list.size() * 2);
  for (size_t i = 0; i < list.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(list[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(list[i] >> 8);
  }
  return bytes;
}

std::optional<size_t> FindFilterEntry(std::u16string_view list, std::u16string_view name,
                                      bool ignoreCase) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = EntryEnd(list, pos);
    if (end == pos)
      break;
    if (EntryEquals(list.substr(pos, end - pos), name, ignoreCase))
      return pos;
    pos = end + 1;
  }
  return std::nullopt;
}

// Replaces units one for one, so the length and the positions of all other units stay the same.
void ReplaceControlCharacters(std::u16string &list) {
  for (char16_t &unit : list)
    if (unit < 0x20)
      unit = u'\0';
}

// Does not look for an existing copy of `entry`; a caller that wants it listed once has to remove
// it beforehand.
std::u16string InsertFilterFirst(std::u16string_view list, std::u16string_view entry,
                                 bool keepMachDrvFirst) {
  std::u16string out;
  size_t rest = 0;
  if (keepMachDrvFirst && !list.empty()) {
    size_t end = EntryEnd(list, 0);
    if (end > 0 && plat::text::iequals_windows(list.substr(0, end), u"MachDrv")) {
      AppendEntry(out, list.substr(0, end));
      // An unterminated "MachDrv" puts end + 1 past the list, and substr throws for a start beyond
      // the size, hence the clamp.
      rest = std::min(end + 1, list.size());
    }
  }
  AppendEntry(out, entry);
  out.append(list.substr(rest));
  TerminateFilterList(out);
  return out;
}

// Copies the list up to the insertion point, then the new entry, then the rest. For entries A and
// C with anchor "a", the point is unit 2, just behind A's NUL, and the result is A, B, C.
std::u16string InsertFilterBehind(std::u16string_view list, std::u16string_view entry,
                                  std::u16string_view anchor, bool missingFirst) {
  size_t at = 0;
  auto pos = anchor.empty() ? std::nullopt : FindFilterEntry(list, anchor, true);
  if (pos)
    at = std::min(EntryEnd(list, *pos) + 1, list.size());
  else if (missingFirst)
    return InsertFilterFirst(list, entry, false);
  else
    at = ClosingEntry(list);
  std::u16string out(list.substr(0, at));
  // An unterminated last entry is closed before the new one follows it.
  if (!out.empty() && out.back() != u'\0')
    out.push_back(u'\0');
  AppendEntry(out, entry);
  out.append(list.substr(at));
  TerminateFilterList(out);
  return out;
}

// Rebuilds the list from the entries that do not match. Unlike the insertions it adds no
// terminators, so an unterminated list stays so.
std::u16string RemoveFilterEntries(std::u16string_view list, std::u16string_view name) {
  std::u16string out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = EntryEnd(list, pos);
    if (end == pos)
      break;
    size_t next = std::min(end + 1, list.size());
    if (!plat::text::iequals_windows(list.substr(pos, end - pos), name))
      out.append(list.substr(pos, next - pos));
    pos = next;
  }
  // After the break `pos` stands on the closing entry, so that entry and whatever follows it are
  // copied. Without a closing entry `pos` equals the size and nothing is added.
  out.append(list.substr(pos));
  return out;
}

void TerminateFilterList(std::u16string &list) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = EntryEnd(list, pos);
    if (end == pos)
      return;
    // An unterminated last entry needs two NULs, one for itself here and one for the closing entry
    // below: "X" becomes X, NUL, NUL. An empty list skips the loop and gets only the closing one.
    if (end == list.size()) {
      list.push_back(u'\0');
      break;
    }
    pos = end + 1;
  }
  list.push_back(u'\0');
}
