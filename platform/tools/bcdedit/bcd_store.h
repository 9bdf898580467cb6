// A boot configuration data store opened for bcdedit: the machine's system store (the
// registry's HKLM "BCD00000000") or a store file loaded as a hive for the run, its objects,
// their elements in the store's own binary forms, and the texts bcdedit shows for them.
//
// Element data as the store keeps it: strings REG_SZ, object lists REG_MULTI_SZ, an object
// REG_SZ, integers 8 bytes and booleans 1 byte REG_BINARY, devices REG_BINARY in the device
// form below. A device element is a 16-byte options object identity followed by a device
// descriptor (type u32, flags u32, size u32 of the descriptor, reserved u32). A partition
// descriptor (type 6) holds the partition identity at 16, its style at 36 (1 MBR) and the disk
// identity at 40; a RAM disk descriptor (type 3) nests a partition descriptor at 52 and
// follows it with the image path (UTF-16, terminated). So a direct partition device has its
// identities at 32 and 56, a RAM disk's nested partition at 84 and 108: the places the suite's
// other readers of stores look.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"

namespace bcdedit {

// The boot manager's well-known identity and the object types made here.
inline constexpr const char *kBootMgrId = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
inline constexpr uint32_t kTypeBootMgr = 0x10100002;
inline constexpr uint32_t kTypeOsLoader = 0x10200003;
inline constexpr uint32_t kTypeDeviceOptions = 0x30000000;

// What an element holds, from the format bits of its type number.
enum class ElementFormat { Device, String, Object, ObjectList, Integer, Boolean, IntegerList };

// An element type bcdedit knows by name.
struct ElementName {
  const char *name;
  uint32_t type;
};
// The element of `name` (ignoring case), or nullopt.
std::optional<ElementName> element_by_name(const std::string &name);
// The name of an element type, or its number in hexadecimal when it has none.
std::string element_name(uint32_t type);
ElementFormat element_format(uint32_t type);

// A partition's identity as device elements hold it: 16 bytes each for the partition (GPT
// unique GUID, or the MBR byte offset) and the disk (GPT disk GUID, or the MBR signature).
struct PartitionIdentity {
  std::vector<uint8_t> partition, disk;
  bool mbr = false;
};
// The identity of the machine's partition that has drive letter `letter`. Fails with 87 and a
// text naming the letter when the letter is no partition (a folder, a recorder, none).
plat::Result<PartitionIdentity> partition_of_letter(char letter);

// The device element data of "partition=X:", of "ramdisk=[X:]\path,{options}" and of "boot".
std::vector<uint8_t> partition_device(const PartitionIdentity &id);
std::vector<uint8_t> ramdisk_device(const PartitionIdentity &id, const std::string &path,
                                    const std::vector<uint8_t> &options);
// Parses bcdedit's device text; 87 with a text saying why when it is not one of the forms.
plat::Result<std::vector<uint8_t>> parse_device(const std::string &text);
// The text bcdedit shows for device element data: "partition=C:", "ramdisk=[C:]\x.wim,{id}"
// (a partition without a letter as "\Device\HarddiskVolume?"), "unknown" for other forms.
std::string device_text(const std::vector<uint8_t> &data);

// An open store. Changes are made in the registry tree; a store file is written back when the
// store is closed, and only when it changed.
class Store {
public:
  // The machine's system store (HKLM "BCD00000000"), or the file `path` when not empty.
  static plat::Result<Store> open(const std::string &path);
  Store(Store &&other) noexcept;
  Store &operator=(Store &&) = delete;
  ~Store();
  // Writes a store file back and lets it go; the result of that write. A store let go without
  // close() (a failed command) leaves its file unchanged.
  plat::Status close();

  // The object an identifier names: a GUID in braces, or {bootmgr}, {default} and {current}
  // (both the boot manager's default entry here), {ramdiskoptions}. Its canonical lower-case
  // text; 87 when malformed, 2 when a well-known alias names nothing.
  plat::Result<std::string> resolve(const std::string &id) const;
  bool exists(const std::string &id) const;
  std::vector<std::string> objects() const;
  plat::Result<uint32_t> object_type(const std::string &id) const;
  plat::Status create(const std::string &id, uint32_t type, const std::string &description);
  // Deletes the object and, as /cleanup does, takes it out of the boot manager's lists.
  plat::Status remove(const std::string &id);

  // The raw element (type and bytes), or 2 when missing.
  plat::Result<plat::registry::Value> element(const std::string &id, uint32_t type) const;
  std::vector<uint32_t> element_types(const std::string &id) const;
  plat::Status set_element(const std::string &id, uint32_t type, uint32_t reg_type,
                           const std::vector<uint8_t> &data);
  // An object list element as identifiers (empty when missing).
  std::vector<std::string> list(const std::string &id, uint32_t type) const;
  plat::Status set_list(const std::string &id, uint32_t type, const std::vector<std::string> &ids);

private:
  Store() = default;
  std::string objects_path() const;
  plat::Status finish(bool keep);
  std::string root_;        // key path of the store's root under HKLM
  std::string hive_name_;   // the name a store file is loaded under, empty for the system store
  std::string file_, work_; // a store file and the copy the run edits
  bool open_ = false;
};

// The listing of one object as "bcdedit /enum <id> /v" shows it.
std::string describe(const Store &store, const std::string &id);

} // namespace bcdedit
