// UpperFilters lists of device classes: REG_MULTI_SZ data as UTF-16 units, the entry tests,
// insertions and removals the driver installer makes in them.
//
// A list is a run of NUL-terminated entries closed by an empty entry. Lists are edited as the
// raw units read from the registry, so whatever follows the closing entry is carried along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The raw bytes of a value as UTF-16 units (a final odd byte is dropped), and back.
std::u16string FilterListFromBytes(std::span<const uint8_t> bytes);
std::vector<uint8_t> FilterListBytes(std::u16string_view list);

// The unit position of the first entry equal to `name` (under Windows' case rule when
// `ignoreCase`), searching entries up to the closing empty entry; nullopt when none.
std::optional<size_t> FindFilterEntry(std::u16string_view list, std::u16string_view name,
                                      bool ignoreCase);

// Every unit below 0x20 becomes NUL, so control characters separate entries.
void ReplaceControlCharacters(std::u16string &list);

// The list with `entry` as its first entry; when `keepMachDrvFirst` and the first entry is
// "MachDrv" (any case), that entry stays first and `entry` goes second.
std::u16string InsertFilterFirst(std::u16string_view list, std::u16string_view entry,
                                 bool keepMachDrvFirst);

// The list with `entry` directly behind the entry `anchor` (any case). Without such an entry
// (or with an empty anchor), `entry` becomes the last entry before the closing empty entry, or
// the first when `missingFirst`.
std::u16string InsertFilterBehind(std::u16string_view list, std::u16string_view entry,
                                  std::u16string_view anchor, bool missingFirst = false);

// The list without every entry equal to `name` (any case) and its NUL; the other entries keep
// their order and whatever follows the closing entry stays.
std::u16string RemoveFilterEntries(std::u16string_view list, std::u16string_view name);

// Closes an unterminated last entry and adds the closing empty entry when the list has none,
// so every list written is a well-formed REG_MULTI_SZ.
void TerminateFilterList(std::u16string &list);
