// Helpers of the hive and boot-store tests: fixture hives through hivexregedit, independent
// reads with hivexregedit and hivexsh, and NTFS volumes carrying hive files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct hive_image;

namespace hivetest {

using Bytes = std::vector<uint8_t>;

// Builds a hive from registry text (keys under `prefix`) in a fresh folder named `name`.
// Empty with `*why` set when it cannot be made; `*skip` tells a missing tool.
Bytes make_hive(const std::string &name, const std::string &prefix, const std::string &reg,
                std::string *why, bool *skip);
std::filesystem::path write_temp(const std::string &name, const Bytes &bytes);
Bytes read_bytes(const std::filesystem::path &path);

// hivexregedit --export of the whole hive, as key -> the key's value lines. Fails (false)
// when the tool fails or writes a warning.
bool export_hive(const Bytes &hive, std::map<std::string, std::string> *keys,
                 std::string *output = nullptr);
// hivexsh walks every key and value without a complaint.
bool hivexsh_clean(const Bytes &hive, std::string *output = nullptr);
// Keys whose exported text differs between two exports (added, removed or changed).
std::vector<std::string> changed_keys(const std::map<std::string, std::string> &a,
                                      const std::map<std::string, std::string> &b);

// Splits the one leaf list of the key at `path` into two halves under an index root ("ri"), as
// Windows keeps the subkeys of a big key. The hive needs free room for the three new cells.
// False when the key has no leaf list of at least two entries or no room is left.
bool split_into_index_root(hive_image *h, const char *path);

// Damages a hive: points the data reference of value `value` of the key at `key` at the cell
// `target` (for one, the value's own cell). False when the value is missing.
bool point_value_data(hive_image *h, const char *key, const char *value, uint32_t target);

// "hex:aa,bb,..." of bytes, for registry text.
std::string reg_hex(const Bytes &bytes, const char *kind = "hex");
// The line hivexregedit --export writes for a value: "name"=hex(type):aa,bb,...
std::string export_line(const std::string &name, uint32_t type, const Bytes &bytes);
// UTF-16LE bytes of ASCII text with a terminating zero.
Bytes wide(const std::string &text, bool terminate = true);

// A fixture SYSTEM-like hive: Select, ControlSet001 and 002 with services and start types,
// MountedDevices with GPT records for C: and E: (kGptOld), an MBR record for D: (kMbrSig at
// kMbrOffset), F: another MBR partition, H: another GPT partition (last byte of kGptOld
// flipped) and a volume-name record.
extern const uint8_t kGptOld[16];
constexpr uint32_t kMbrSig = 0x11223344;
constexpr uint64_t kMbrOffset = 1048576;
std::string system_reg();

// BCD fixture: a boot manager with `entries` loaders in its display order (the default is
// the second), each loader with application and OS devices on partition `part` of disk
// `disk` (16-byte identities, `mbr` style) and a winload path ("\Windows\system32\winload"
// + `ext`), plus a recovery entry whose RAM disk nests the SDI device (84/108) and an SDI
// device element 31000003 in the direct form.
extern const char *const kBootMgr;
std::string loader_guid(int i);
Bytes identity(uint8_t seed);
Bytes device_element(const Bytes &part, bool mbr, const Bytes &disk);
Bytes nested_element(const Bytes &part, const Bytes &disk);
std::string bcd_reg(int entries, const Bytes &part, bool mbr, const Bytes &disk,
                    const std::string &ext);

// A transaction log (new format) over a primary's base block: entries of pages.
struct LogPage {
  uint32_t offset;
  Bytes bytes;
};
struct LogEntry {
  uint32_t sequence;
  uint32_t bins_size;
  std::vector<LogPage> pages;
};
Bytes make_log(const Bytes &primary, const std::vector<LogEntry> &entries);
// An old-format log: base block (sequence numbers both `sequence`), dirty vector, pages.
Bytes make_old_log(const Bytes &primary, uint32_t sequence, const std::vector<LogPage> &pages);
// The 512-byte pages in which the bins of two images differ.
std::vector<LogPage> changed_pages(const Bytes &from, const Bytes &to);
void set_sequences(Bytes &hive, uint32_t primary, uint32_t secondary);

// The base block checksum computed here, apart from the engine.
uint32_t checksum_of(const Bytes &hive);

} // namespace hivetest
