// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER keys and values, and hive files.
//
// Both trees live in one SQLite database of the machine (Machine::registry_db()); the
// machine has one user, whose tree is HKEY_CURRENT_USER. Values are kept as Windows keeps
// them: a type number and raw bytes, strings as UTF-16LE exactly as the caller stored them,
// so sizes, missing terminators and odd lengths come back unchanged.
//
// Names: key and value names are case-preserving and compared case-insensitively by
// plat::text's Windows rule. Key paths are relative to a root and separated by '\'; a path
// may not begin with '\' or hold an empty part (161, ERROR_BAD_PATHNAME); one trailing '\'
// is accepted. A key name holds at most 255 UTF-16 units, a value name at most 16383, and
// neither a NUL (87 otherwise). The default value is the value with the empty name.
//
// Order: subkeys enumerate in the order of their upper-cased names, as a hive's sorted
// subkey lists give them; values in the order they were first set.
//
// Errors (Windows numbers): 2 key or value not found; 5 access denied (any change under
// HKEY_LOCAL_MACHINE without administrator rights, a change through a key opened for
// reading only, deleting a key that has subkeys, a root or a loaded hive's key); 87 invalid
// parameter; 161 bad path; 234 more data (buffer too small); 259 no more items
// (enumeration past the end); 1018 the key was deleted after it was opened; 1629/1630
// wrong size or type for a typed getter; 1009 a damaged hive file; 170 the database stayed
// busy past the bounded wait; 1314 loading a hive without administrator rights.
//
// Several processes may use the registry at once: every change is one SQLite transaction
// (WAL journal, full sync), so a crash loses nothing committed and leaves nothing half
// written. Within a process all threads share one connection behind a mutex. A child made
// by fork() without exec opens its own connection on first use, but SQLite's file locks do
// not survive fork(): a process that forks such children must do so before its own first
// registry use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace plat::registry {

// Value types, Windows' numbers.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegLink = 6;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

enum class Root { LocalMachine, CurrentUser };

// What a key handle may do. Writing covers setting and deleting values and creating
// subkeys through it.
enum class Access : unsigned { Read = 1, Write = 2, ReadWrite = 3 };
constexpr Access operator|(Access a, Access b) {
  return static_cast<Access>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(Access set, Access bit) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(bit)) != 0;
}

struct Value {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

struct NamedValue {
  std::string name;
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// An open key. Holds no system resource; it names the key by identity, so a key deleted
// and made again under the same name is a different key (1018 through the old handle).
class Key {
public:
  // Opens an existing key; an empty path opens the root itself. 2 when missing; 5 for
  // Write under HKEY_LOCAL_MACHINE without administrator rights.
  static Result<Key> open(Root root, std::string_view path, Access access = Access::Read);
  // Opens the key, creating it and its missing parents. created() tells which happened.
  // Making a key under HKEY_LOCAL_MACHINE, or opening one there for Write, needs
  // administrator rights (5).
  static Result<Key> create(Root root, std::string_view path, Access access = Access::ReadWrite);
  // The same, relative to this key. Creating needs this key opened for Write.
  Result<Key> open_subkey(std::string_view path, Access access = Access::Read) const;
  Result<Key> create_subkey(std::string_view path, Access access = Access::ReadWrite) const;

  Root root() const { return root_; }
  // The path as it was asked for (relative to the root).
  const std::string &path() const { return path_; }
  // After create(): true when that call made the key, false when it existed.
  bool created() const { return created_; }

  // Name of the index-th subkey, 259 past the end.
  Result<std::string> enum_subkey(uint32_t index) const;
  Result<std::vector<std::string>> subkeys() const;
  // The index-th value, 259 past the end.
  Result<NamedValue> enum_value(uint32_t index) const;
  Result<std::vector<NamedValue>> values() const;

  // Type and bytes of a value. With a capacity smaller than the value's size: 234 and
  // nothing read. *needed (when given) receives the size on success and on 234.
  Result<Value> query_value(std::string_view name, std::optional<size_t> capacity = {},
                            size_t *needed = nullptr) const;
  // Stores the bytes as they are, whatever the type says they should hold.
  Status set_value(std::string_view name, uint32_t type, std::span<const uint8_t> data);
  Status delete_value(std::string_view name);

  // REG_DWORD of exactly 4 bytes (1630 for another type, 1629 for another size).
  Result<uint32_t> get_dword(std::string_view name) const;
  Status set_dword(std::string_view name, uint32_t value);
  // REG_QWORD of exactly 8 bytes (1630, 1629 as above).
  Result<uint64_t> get_qword(std::string_view name) const;
  Status set_qword(std::string_view name, uint64_t value);
  // REG_SZ or REG_EXPAND_SZ (unexpanded) as UTF-8, as a C caller sees it: the text ends at
  // the first NUL unit, a missing terminator is tolerated and a final odd byte ignored.
  // 1630 for other types.
  Result<std::string> get_string(std::string_view name) const;
  // Stores UTF-16LE with one terminating NUL, as Windows callers store strings. type may be
  // kRegSz or kRegExpandSz. 87 for text holding a NUL.
  Status set_string(std::string_view name, std::string_view text, uint32_t type = kRegSz);
  // REG_MULTI_SZ: the strings up to the first empty one (the list's end), a missing final
  // terminator tolerated. 1630 for other types.
  Result<std::vector<std::string>> get_multi_string(std::string_view name) const;
  // Each string NUL-terminated, then one more NUL. An empty string inside the list would
  // end it early on reading: 87.
  Status set_multi_string(std::string_view name, const std::vector<std::string> &strings);

  // Deletes a subkey that has no subkeys of its own (5 otherwise), as RegDeleteKey.
  Status delete_subkey(std::string_view path);
  // Deletes a subkey and everything below it. With an empty path: deletes every subkey and
  // value of this key, keeping the key itself.
  Status delete_subtree(std::string_view path);

private:
  Key(int64_t id, Root root, std::string path, Access access, bool created)
      : id_(id), root_(root), path_(std::move(path)), access_(access), created_(created) {}
  friend struct KeyAccess;

  int64_t id_ = 0;
  Root root_ = Root::LocalMachine;
  std::string path_;
  Access access_ = Access::Read;
  bool created_ = false;
};

// RegDeleteKey and RegDeleteTree from a root.
Status delete_key(Root root, std::string_view path);
Status delete_tree(Root root, std::string_view path);

// Loads a hive file as the key root\name (a single name, no '\'). Only
// HKEY_LOCAL_MACHINE takes hives (87 otherwise); administrator rights are needed (1314).
// The whole tree is copied in; the file is remembered until unload. 2 when the file is
// missing, 1009 when it is not a readable hive, 183 when the key already exists.
Status load_hive(Root root, std::string_view name, const std::filesystem::path &file);
// Writes the key's tree back into its hive file when it differs from the file (a hive that was
// only read is never rewritten; a write goes through a temporary file in the same
// folder and a rename, so a crash leaves the old or the new hive, never a mixture) and
// removes the key. 87 when no hive is loaded there; 2 or 1009 when the file has gone or
// is damaged, in which case the key stays loaded.
Status unload_hive(Root root, std::string_view name);

// For tests only: overrides the administrator check (nullopt: ask plat::is_administrator()).
void set_admin_override(std::optional<bool> is_admin);

} // namespace plat::registry
