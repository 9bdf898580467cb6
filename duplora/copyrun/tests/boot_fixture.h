// Helpers of the boot set-up tests: BCD stores made with hivexregedit whose device elements name
// chosen disk and partition identities, their device elements read back from hivexregedit
// --export, and a reader of UEFI load options in the UEFI load-option layout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/volumelib/tests/hive_test_util.h"
#include "platform/bytes.h"
#include "platform/letters.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace boottest {

using hivetest::Bytes;

// A 16-byte partition identity of an MBR partition (byte offset) and of an MBR disk
// (signature).
inline Bytes OffsetId(uint64_t offset) {
  Bytes b(16, 0);
  plat::put_le64(b.data(), offset);
  return b;
}
inline Bytes SignatureId(uint32_t signature) {
  Bytes b(16, 0);
  plat::put_le32(b.data(), signature);
  return b;
}
inline Bytes GuidId(const uint8_t *guid) { return Bytes(guid, guid + 16); }

// Where a store's devices lie: the disk and the boot, Windows and recovery partitions.
struct StoreIds {
  Bytes disk, boot, windows, recovery;
  bool mbr = false;
};

inline constexpr const char *kLoader = "{6a6c1f1b-59d4-11ea-9438-9402e6ab0001}";
inline constexpr const char *kRecoveryLoader = "{0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9}";
inline constexpr const char *kRamdiskOptions = "{7619dcc8-fafe-11d9-b411-000476eba25f}";
inline constexpr const char *kMemDiag = "{b2721d73-1db4-4c62-bf78-c548a880142d}";

// A store as Windows writes it: the boot manager and the memory test on the boot partition, a
// loader and its resume device on the Windows partition, a recovery loader whose RAM disk
// nests a device of the recovery partition, and the RAM disk options' SDI device there.
// Loader paths are those of the store's style (.exe for MBR, .efi for GPT).
inline std::string StoreReg(const StoreIds &ids) {
  const std::string k = "[HKEY_LOCAL_MACHINE\\BCD00000000\\Objects\\";
  const std::string ext = ids.mbr ? ".exe" : ".efi";
  std::string t = "Windows Registry Editor Version 5.00\r\n\r\n";
  auto object = [&](const std::string &id, const char *type) {
    t += k + id + "\\Description]\r\n\"Type\"=dword:" + type + "\r\n\r\n";
  };
  auto element = [&](const std::string &id, const char *name, const std::string &data) {
    t += k + id + "\\Elements\\" + name + "]\r\n\"Element\"=" + data + "\r\n\r\n";
  };
  auto device = [&](const Bytes &part) {
    return hivetest::reg_hex(hivetest::device_element(part, ids.mbr, ids.disk), "hex(3)");
  };
  auto text = [](const std::string &s) { return hivetest::reg_hex(hivetest::wide(s), "hex(1)"); };
  Bytes order = hivetest::wide(kLoader);
  order.push_back(0);
  order.push_back(0);

  object(hivetest::kBootMgr, "10100002");
  element(hivetest::kBootMgr, "11000001", device(ids.boot));
  element(hivetest::kBootMgr, "12000002",
          text(ids.mbr ? "\\bootmgr" : "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"));
  element(hivetest::kBootMgr, "24000001", hivetest::reg_hex(order, "hex(7)"));
  element(hivetest::kBootMgr, "23000003", text(kLoader));
  object(kLoader, "10200003");
  element(kLoader, "11000001", device(ids.windows));
  element(kLoader, "21000001", device(ids.windows));
  element(kLoader, "12000002", text("\\Windows\\system32\\winload" + ext));
  object(kRecoveryLoader, "10200003");
  const std::string nested =
      hivetest::reg_hex(hivetest::nested_element(ids.recovery, ids.disk), "hex(3)");
  element(kRecoveryLoader, "11000001", nested);
  element(kRecoveryLoader, "21000001", nested);
  element(kRecoveryLoader, "12000002", text("\\Windows\\system32\\winload" + ext));
  object(kRamdiskOptions, "30000000");
  element(kRamdiskOptions, "31000003", device(ids.recovery));
  element(kRamdiskOptions, "32000004", text("\\Recovery\\WindowsRE\\boot.sdi"));
  object(kMemDiag, "10200005");
  element(kMemDiag, "11000001", device(ids.boot));
  element(kMemDiag, "12000002",
          text(ids.mbr ? "\\Boot\\memtest.exe" : "\\EFI\\Microsoft\\Boot\\memtest.efi"));
  return t;
}

// One device element as read from an export: the partition and disk identities it names (the
// nested device's for a RAM disk) and its partition style field (direct form only).
struct Device {
  Bytes part, disk;
  uint64_t style = 0;
  bool nested = false;
};

// The bytes of a hex(N) value line of an export ("name"=hex(3):aa,bb,... with continuation
// lines ending in a backslash).
inline Bytes HexValue(const std::string &lines, const std::string &name) {
  const std::string head = "\"" + name + "\"=hex(";
  size_t at = lines.find(head);
  if (at == std::string::npos)
    return {};
  at = lines.find(':', at);
  Bytes out;
  std::string digits;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const char c = lines[i];
    if (c == '\n') {
      if (i > 0 && lines[i - 1] == '\\')
        continue;
      break;
    }
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
      if (digits.size() == 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
        digits.clear();
      }
    }
  }
  return out;
}

// Every device element of a store (keys of 11000001, 21000001, 31000003), by key, through
// hivexregedit --export. Empty with *why set when the export fails.
inline std::map<std::string, Device> DeviceElements(const Bytes &store, std::string *why) {
  std::map<std::string, std::string> keys;
  std::map<std::string, Device> devices;
  if (!hivetest::export_hive(store, &keys, why))
    return devices;
  for (const auto &[key, lines] : keys) {
    const std::string tail = key.size() > 9 ? key.substr(key.size() - 9) : "";
    if (tail != "\\11000001" && tail != "\\21000001" && tail != "\\31000003")
      continue;
    const Bytes e = HexValue(lines, "Element");
    Device d;
    if (e.size() >= 124 && e[16] == 3) {
      d.nested = true;
      d.part.assign(e.begin() + 84, e.begin() + 100);
      d.disk.assign(e.begin() + 108, e.begin() + 124);
    } else if (e.size() >= 72) {
      d.part.assign(e.begin() + 32, e.begin() + 48);
      d.style = plat::le64(e.data() + 48);
      d.disk.assign(e.begin() + 56, e.begin() + 72);
    }
    devices[key] = d;
  }
  return devices;
}

// Every device element of the store names `disk` and one of `parts`; none names a `banned`
// identity. The store holds the seven devices of StoreReg. Answers the devices by key.
inline std::map<std::string, Device> ExpectDevices(const Bytes &store, const Bytes &disk,
                                                   const std::vector<Bytes> &parts,
                                                   const std::vector<Bytes> &banned) {
  std::string why;
  auto devices = DeviceElements(store, &why);
  EXPECT_EQ(devices.size(), 7u) << why;
  for (const auto &[key, d] : devices) {
    EXPECT_EQ(d.disk, disk) << key;
    EXPECT_NE(std::find(parts.begin(), parts.end(), d.part), parts.end()) << key;
    for (const Bytes &b : banned) {
      EXPECT_NE(d.disk, b) << key;
      EXPECT_NE(d.part, b) << key;
    }
  }
  return devices;
}

// The device of one element of an object ("11000001") among DeviceElements' answer.
inline Device DeviceOf(const std::map<std::string, Device> &devices, const std::string &object,
                       const char *element) {
  auto it = devices.find("\\Objects\\" + object + "\\Elements\\" + element);
  return it == devices.end() ? Device{} : it->second;
}

// The path (UTF-16, shown as ASCII) of element 12000002 of an object in an export.
inline std::string ObjectPath(const Bytes &store, const std::string &object) {
  std::map<std::string, std::string> keys;
  if (!hivetest::export_hive(store, &keys))
    return {};
  auto it = keys.find("\\Objects\\" + object + "\\Elements\\12000002");
  if (it == keys.end())
    return {};
  const Bytes b = HexValue(it->second, "Element");
  std::string s;
  for (size_t i = 0; i + 1 < b.size() && b[i] != 0; i += 2)
    s += static_cast<char>(b[i]);
  return s;
}

// An EFI_LOAD_OPTION taken apart by the UEFI layout: attributes (u32), device-path length
// (u16), description (UTF-16, ended by 0), then device-path nodes (type, subtype, u16 length)
// that fill exactly the rest.
struct LoadOption {
  uint32_t attributes = 0;
  uint16_t pathLength = 0;
  std::u16string description;
  struct Node {
    uint8_t type, subtype;
    std::vector<uint8_t> body; // the bytes after the 4-byte node header
  };
  std::vector<Node> nodes;
};

inline std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t> &o) {
  LoadOption r;
  if (o.size() < 6)
    return std::nullopt;
  r.attributes = plat::le32(o.data());
  r.pathLength = plat::le16(o.data() + 4);
  size_t at = 6;
  for (;; at += 2) {
    if (at + 2 > o.size())
      return std::nullopt;
    const char16_t c = static_cast<char16_t>(plat::le16(o.data() + at));
    if (c == 0)
      break;
    r.description += c;
  }
  at += 2;
  if (at + r.pathLength != o.size())
    return std::nullopt;
  while (at < o.size()) {
    if (at + 4 > o.size())
      return std::nullopt;
    const uint16_t length = plat::le16(o.data() + at + 2);
    if (length < 4 || at + length > o.size())
      return std::nullopt;
    r.nodes.push_back({o[at], o[at + 1], {o.begin() + at + 4, o.begin() + at + length}});
    at += length;
  }
  return r;
}

inline std::u16string U16(const std::string &text) {
  std::u16string s;
  for (char c : text)
    s += static_cast<char16_t>(c);
  return s;
}

// A file of a partition of a disk image, read with ntfscat or mcopy from a copy of the partition;
// nullopt when the tool cannot read it.
inline std::optional<Bytes> VolumeFile(const std::filesystem::path &image,
                                       const fixture::PlacedPartition &part,
                                       const std::string &path, bool fat) {
  const std::filesystem::path volume = image.string() + ".part" + std::to_string(part.number);
  const std::filesystem::path out = volume.string() + ".out";
  std::error_code ec;
  std::filesystem::remove(out, ec);
  if (!fixture::extract_partition(image, part, volume))
    return std::nullopt;
  fixture::ToolRun run;
  if (fat) {
    fixture::ToolOptions options;
    options.env = {{"MTOOLS_SKIP_CHECK", "1"}};
    run = fixture::run_tool({"mcopy", "-o", "-n", "-i", volume.string(), "::" + path, out.string()},
                            options);
  } else {
    run = fixture::run_tool({"sh", "-c", "exec ntfscat \"$1\" \"$2\" > \"$3\"", "ntfscat",
                             volume.string(), path, out.string()});
  }
  if (run.status != 0)
    return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// FNV-1a of a whole file, to tell that a source image was not changed.
inline uint64_t FileHash(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t h = 0xcbf29ce484222325ull;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i)
      h = (h ^ static_cast<uint8_t>(buffer[static_cast<size_t>(i)])) * 0x100000001b3ull;
  }
  return h;
}

// Takes away the letters of disk `disk`'s partition volumes (automount gives NTFS ones letters
// of its own) but the one of table entry `keep` (0: none kept), as on a machine that shows them
// without drive letters. Whether every other volume of the disk ended without one.
inline bool RemoveDiskLetters(int disk, int keep = 0) {
  using Entry = plat::letters::VolumeEntry;
  const auto lettered = [&](const Entry &v) {
    return v.kind == Entry::Kind::Partition && v.disk == disk && v.letter != 0 &&
           (keep == 0 || v.partition.number != keep);
  };
  auto volumes = plat::letters::volumes();
  if (!volumes)
    return false;
  for (const Entry &v : *volumes)
    if (lettered(v))
      (void)plat::letters::remove_letter(v.letter);
  volumes = plat::letters::volumes();
  return volumes && std::none_of(volumes->begin(), volumes->end(), lettered);
}

} // namespace boottest
