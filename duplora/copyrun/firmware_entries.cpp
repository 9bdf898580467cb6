// Firmware boot options for the copy: load option building, boot numbers and the look-ups of the
// product's options in the UEFI variables.
#include "duplora/copyrun/firmware_entries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/diskmodel/copy_job_record.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "platform/bytes.h"
#include "platform/firmware.h"
#include "platform/gpt_header.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace {

// A load option is built in a buffer of this size; BootOrder is read into one of 2,048 bytes.
constexpr size_t kLoadOptionCapacity = 1024;
constexpr size_t kBootOrderCapacity = 2048;
// The two searches hand out numbers from this range only, so Boot0000 to Boot0007 stay untouched
// by them. The upper end, 9998, is 0x270E and still fits the four hex digits of a name.
constexpr int kFirstBootNumber = 8;
constexpr int kLastBootNumber = 9998;

// BootOrder.cfg: marker, count, next index, then `count` 16-bit numbers.
constexpr uint8_t kReservationMarker = 0x64;
constexpr int kReservedCount = 20;
// 3 + 2 * 20 = 43 bytes. Number i lies at offset 3 + 2 * i, so the last one, i = 19, takes bytes
// 41 and 42.
constexpr size_t kReservationBytes = 3 + 2 * kReservedCount;

// Device path nodes (UEFI: type, subtype, 16-bit length).
constexpr uint8_t kMediaType = 4, kHardDriveSubtype = 1, kFilePathSubtype = 4;
constexpr uint8_t kEndType = 0x7F, kEndSubtype = 0xFF;
// 4 bytes of node header, 4 of partition number, 8 of start, 8 of length, 16 of signature, then
// one byte each for format and signature type: 42.
constexpr uint16_t kHardDriveNodeLength = 42;
constexpr uint8_t kPartitionFormatGpt = 2, kSignatureTypeGuid = 2;
constexpr uint32_t kLoadOptionActive = 1;

plat::Guid GlobalSpace() { return *plat::parse_guid(kUefiGlobalVariableGuid); }

// Whether the privilege is held and the machine has UEFI variables: the read of the empty name
// in the zero space fails, but not with ERROR_INVALID_FUNCTION.
bool UefiReady() {
  // Windows refuses firmware variable calls to a process without this privilege, so it has to be
  // enabled before the probe.
  if (!SetPrivilege("SeSystemEnvironmentPrivilege", 1))
    return false;
  auto probe = plat::firmware::get_variable("", plat::Guid{});
  // ERROR_INVALID_FUNCTION is what Windows reports on a machine started through legacy BIOS;
  // another error shows that the firmware did answer.
  return !probe && probe.error().code != plat::kInvalidFunction;
}

// *ok keeps an unreadable BootOrder apart from an empty one. Callers stop when it is false,
// because without the list a number in use could pass for a free one.
std::vector<int> BootOrderNumbers(bool *ok) {
  std::vector<int> numbers;
  auto order = plat::firmware::get_variable("BootOrder", GlobalSpace());
  *ok = order.ok();
  if (!order)
    return numbers;
  // The mask drops an odd last byte, so the loop reads whole pairs: 7 bytes become 6 and give
  // three numbers. The pairs are little-endian, 0A 00 being number 10.
  const size_t bytes = std::min(order->size(), kBootOrderCapacity) & ~size_t{1};
  for (size_t i = 0; i < bytes; i += 2)
    numbers.push_back(plat::le16(order->data() + i));
  return numbers;
}

// Differs from BootOptionName only for numbers with a hex digit above 9: 10 gives "Boot000a"
// against "Boot000A", while 8 gives "Boot0008" in both.
std::string LowerCaseName(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04x", static_cast<unsigned>(number) & 0xFFFF);
  return name;
}

// The description of a load option and where its device path starts; false when the bytes are
// no load option.
bool SplitLoadOption(const std::vector<uint8_t> &o, std::u16string *description, size_t *pathAt,
                     size_t *pathEnd) {
  // Attributes (4 bytes) and path length (2) come before the description. The empty vector
  // ReadBootOption returns for an absent option is turned away here too.
  if (o.size() < 6)
    return false;
  size_t pos = 6;
  description->clear();
  for (; pos + 1 < o.size(); pos += 2) {
    const char16_t c = static_cast<char16_t>(plat::le16(o.data() + pos));
    if (c == 0)
      break;
    *description += c;
  }
  // The loop also ends when the bytes run out before a zero unit; such an option is rejected. The
  // path length is read from the variable itself, so the end is clamped to the bytes really there,
  // and optional data behind the path stays outside it.
  if (pos + 1 >= o.size())
    return false;
  *pathAt = pos + 2;
  *pathEnd = std::min(o.size(), *pathAt + plat::le16(o.data() + 4));
  return true;
}

// The partition signature of the first hard-drive node of a load option's device path.
bool HardDriveSignature(const std::vector<uint8_t> &o, size_t at, size_t end, uint8_t out[16]) {
  while (at + 4 <= end) {
    const uint16_t length = plat::le16(o.data() + at + 2);
    // A node shorter than its own 4-byte header is refused: with length 0 the walk would never
    // move on. The second test keeps the node's bytes inside the path.
    if (length < 4 || at + length > end)
      return false;
    if (o[at] == kMediaType && o[at + 1] == kHardDriveSubtype && length == kHardDriveNodeLength) {
      // The signature follows the header (4), partition number (4), start (8) and length (8),
      // hence offset 24. The exact length test above guarantees that these 16 bytes exist.
      std::memcpy(out, o.data() + at + 24, 16);
      return true;
    }
    if (o[at] == kEndType && o[at + 1] == kEndSubtype)
      return false;
    at += length;
  }
  return false;
}

std::string ReservationFile() {
  std::string folder;
  // An unknown program folder gives an empty path, which TakeReservedBootNumber takes as failure;
  // the bare file name would otherwise point into the current directory.
  GetProgramFolder(folder);
  return folder.empty() ? std::string() : folder + kBootOrderReservationFile;
}

} // namespace

std::string BootOptionName(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "Boot%04X", static_cast<unsigned>(number) & 0xFFFF);
  return name;
}

std::vector<uint8_t> ReadBootOption(int number, std::string *name) {
  // The upper-case spelling is tried first and so wins when both variables exist.
  for (const std::string &n : {BootOptionName(number), LowerCaseName(number)}) {
    auto option = plat::firmware::get_variable(n, GlobalSpace());
    if (option) {
      if (name)
        *name = n;
      return std::move(*option);
    }
  }
  return {};
}

int DeleteBootOption(int number) {
  const std::string upper = BootOptionName(number), lower = LowerCaseName(number);
  // Writing a variable with no data deletes it. BootOrder is left alone, so a deleted number that
  // is still listed there is not seen as free by the searches.
  int deleted = plat::firmware::set_variable(upper, GlobalSpace(), {}).ok() ? 1 : 0;
  // For a number such as 8 both spellings are the same name, and a second delete would be
  // pointless.
  if (lower != upper && plat::firmware::set_variable(lower, GlobalSpace(), {}).ok())
    deleted = 1;
  return deleted;
}

std::vector<int> ListBootOptionNumbers() {
  // The set sorts the numbers and merges spellings: "Boot000A" and "Boot000a" yield a single 10.
  std::set<int> numbers;
  auto names = plat::firmware::list_variables(GlobalSpace());
  if (!names)
    return {};
  for (const std::string &name : *names) {
    // The length test comes first because the later ones index from position 4. It drops
    // "BootOrder"; "BootNext" also has eight characters but fails on its 'N'. Whatever passes is
    // four hex digits, so stoul cannot throw.
    if (name.size() != 8 || name.compare(0, 4, "Boot") != 0 ||
        !std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      continue;
    numbers.insert(static_cast<int>(std::stoul(name.substr(4), nullptr, 16)));
  }
  return {numbers.begin(), numbers.end()};
}

std::vector<uint8_t> BuildUefiLoadOption(int partitionNumber, uint64_t start, uint64_t sectors,
                                         const plat::Guid &partition,
                                         const std::string &description,
                                         const std::string &loaderPath) {
  const std::vector<uint8_t> text = plat::text::utf8_to_utf16le(description);
  const std::vector<uint8_t> path = plat::text::utf8_to_utf16le(loaderPath);
  // Node header, path and a UTF-16 terminator. For the Windows boot manager path, 32 characters: 4
  // + 64 + 2 = 70, which makes the device path 42 + 70 + 4 = 116 bytes. With the description
  // "Windows Boot Manager" (40 bytes) the option takes 6 + 40 + 2 + 116 = 164.
  const size_t fileNodeLength = 4 + path.size() + 2;
  const size_t pathLength = kHardDriveNodeLength + fileNodeLength + 4;
  const size_t total = 6 + text.size() + 2 + pathLength;
  // This limit also keeps both lengths below 65,536, so the casts to 16 bits further down lose
  // nothing.
  if (total > kLoadOptionCapacity)
    return {};
  // The zero fill supplies the terminators of description and loader path; the copies below write
  // the characters alone.
  std::vector<uint8_t> o(total, 0);
  plat::put_le32(o.data(), kLoadOptionActive);
  plat::put_le16(o.data() + 4, static_cast<uint16_t>(pathLength));
  std::copy(text.begin(), text.end(), o.begin() + 6);
  uint8_t *node = o.data() + 6 + text.size() + 2;
  node[0] = kMediaType;
  node[1] = kHardDriveSubtype;
  plat::put_le16(node + 2, kHardDriveNodeLength);
  plat::put_le32(node + 4, static_cast<uint32_t>(partitionNumber));
  plat::put_le64(node + 8, start);
  plat::put_le64(node + 16, sectors);
  // The GUID goes in as its raw bytes, the same order as in a GPT entry. FindUefiBootEntry relies
  // on that when it compares the two with memcmp.
  std::memcpy(node + 24, partition.bytes.data(), 16);
  node[40] = kPartitionFormatGpt;
  node[41] = kSignatureTypeGuid;
  node += kHardDriveNodeLength;
  node[0] = kMediaType;
  node[1] = kFilePathSubtype;
  plat::put_le16(node + 2, static_cast<uint16_t>(fileNodeLength));
  std::copy(path.begin(), path.end(), node + 4);
  node += fileNodeLength;
  node[0] = kEndType;
  node[1] = kEndSubtype;
  // The end node is its header alone, and its 4 bytes are part of the path length stored at offset
  // 4.
  plat::put_le16(node + 2, 4);
  return o;
}

int FindFreeBootNumber() {
  bool ok = false;
  const std::vector<int> listed = BootOrderNumbers(&ok);
  if (!ok)
    return -1;
  // An option that exists without being listed still belongs to someone: it is never
  // overwritten.
  const std::vector<int> existing = ListBootOptionNumbers();
  // With 8 and 9 listed in BootOrder and an unlisted Boot000A present, the answer is 11.
  for (int n = kFirstBootNumber; n <= kLastBootNumber; ++n)
    if (std::find(listed.begin(), listed.end(), n) == listed.end() &&
        std::find(existing.begin(), existing.end(), n) == existing.end())
      return n;
  return -1;
}

// Numbers are handed out from the file one per call, its third byte being the index of the next.
// Only when the file yields none are the variables searched and a new batch stored.
int TakeReservedBootNumber() {
  if (!UefiReady())
    return -1;
  const std::string file = ReservationFile();
  if (file.empty())
    return -1;
  {
    // Opening with in and out neither creates nor empties the file, so an absent one simply fails
    // the test below. The enclosing block closes the stream before the same file is opened again
    // for a new batch.
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t r[kReservationBytes] = {};
    if (io && io.read(reinterpret_cast<char *>(r), sizeof r) && r[0] == kReservationMarker &&
        r[2] < kReservedCount) {
      // The index was checked to be below 20, so the pair lies inside the record. Index 3 reads
      // bytes 9 and 10.
      const int number = plat::le16(r + 3 + 2 * r[2]);
      r[2] += 1;
      io.clear();
      // A stream needs a new position between reading and writing; going back to 0 overwrites the
      // record in place with the raised index.
      io.seekp(0);
      io.write(reinterpret_cast<const char *>(r), sizeof r);
      // Closed before the test, because buffered bytes may fail to reach the file only at this
      // point.
      io.close();
      if (!io)
        WriteLog(4, "TakeReservedBootNumber: %s を更新できません。", file.c_str());
      return number;
    }
  }
  bool ok = false;
  const std::vector<int> listed = BootOrderNumbers(&ok);
  if (!ok)
    return -1;
  const std::vector<int> existing = ListBootOptionNumbers();
  std::vector<int> fresh;
  for (int n = kFirstBootNumber; n <= kLastBootNumber && fresh.size() < kReservedCount; ++n)
    if (std::find(listed.begin(), listed.end(), n) == listed.end() &&
        std::find(existing.begin(), existing.end(), n) == existing.end())
      fresh.push_back(n);
  // With fewer than 20 numbers left no batch is stored; the first free one is used directly.
  if (fresh.size() < kReservedCount)
    return fresh.empty() ? -1 : fresh.front();
  // The next index starts at 1 because number 0 of the batch is the answer of this very call.
  uint8_t r[kReservationBytes] = {kReservationMarker, kReservedCount, 1};
  for (int i = 0; i < kReservedCount; ++i)
    plat::put_le16(r + 3 + 2 * i, static_cast<uint16_t>(fresh[i]));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out)
    out.write(reinterpret_cast<const char *>(r), sizeof r);
  return fresh.front();
}

int CreateUefiBootEntry(int partitionNumber, uint64_t start, uint64_t sectors,
                        const plat::Guid *partition, const char *description, int reservedNumbers) {
  // Tested before the arguments, so with the option off even a null description or partition gives
  // 1.
  if (!GetSettings()->IsSetFirmwareEnv())
    return 1;
  if (description == nullptr || partition == nullptr)
    return 0;
  // This call also enables the privilege. FindFreeBootNumber does not do so itself and depends on
  // it having happened here.
  if (!UefiReady())
    return 0;
  const int number = reservedNumbers ? TakeReservedBootNumber() : FindFreeBootNumber();
  if (number < 0) {
    WriteLog(4, "CreateUefiBootEntry: 空いているブート番号がありません。");
    return 0;
  }
  const std::vector<uint8_t> option = BuildUefiLoadOption(
      partitionNumber, start, sectors, *partition, description, kWindowsBootManagerPath);
  // With the fixed loader path, 1024 - 124 = 900 bytes remain for the description, which is 450
  // UTF-16 units; a longer one ends here before anything is written.
  if (option.empty())
    return 0;
  const std::string name = BootOptionName(number);
  auto written = plat::firmware::set_variable(name, GlobalSpace(), option);
  if (!written) {
    WriteLog(4, "CreateUefiBootEntry: %s を書き込めません。(%lu)", name.c_str(),
             static_cast<unsigned long>(written.error().code));
    return 0;
  }
  WriteLog(1, "CreateUefiBootEntry: %s を作成しました。", name.c_str());
  return 1;
}

int ReadEspEntryOfDisk(int disk, uint8_t entry[128]) {
  auto d = plat::storage::Disk::open(disk);
  if (!d)
    return -1;
  const uint32_t sectorSize = d->sector_size();
  // Sector 0 holds the protective MBR and sector 1 the primary GPT header, so one read serves both
  // checks.
  std::vector<uint8_t> head(2 * static_cast<size_t>(sectorSize), 0);
  if (!d->read(0, head))
    return -1;
  if (head[510] != 0x55 || head[511] != 0xAA)
    return -1;
  // The entries are found only through a sound primary header.
  auto header = plat::parse_gpt_header(std::span<const uint8_t>(head).subspan(sectorSize),
                                       {plat::GptSignature::kExact, 1, d->size() / sectorSize});
  if (!header)
    return -1;
  const uint64_t arrayLba = header->entries_lba;
  const uint32_t count = std::min<uint32_t>(header->entry_count, 128);
  const uint32_t size = header->entry_size;
  // Together with the cap of 128 entries this bounds the buffer below at 128 * 4096 bytes,
  // whatever the header claims.
  if (size > 4096)
    return -1;
  const size_t bytes = static_cast<size_t>(count) * size;
  // Disk reads take whole sectors, so the size is rounded up: the usual 128 entries of 128 bytes
  // are 16,384 bytes, 32 sectors of 512 or 4 of 4096. A count of 0 leaves the buffer empty and
  // ends in -1.
  std::vector<uint8_t> entries((bytes + sectorSize - 1) / sectorSize * sectorSize, 0);
  if (entries.empty() || !d->read(arrayLba * sectorSize, entries))
    return -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = entries.data() + static_cast<size_t>(i) * size;
    // The type GUID is the first field of an entry, so the entry's address can be compared
    // directly.
    if (GuidEquals(e, kGuidEfiSystem)) {
      std::memcpy(entry, e, 128);
      return static_cast<int>(i);
    }
  }
  return -1;
}

int FindUefiBootEntry(const char *text, const plat::Guid *partition) {
  if (text == nullptr || !UefiReady())
    return -1;
  bool ok = false;
  const std::vector<int> listed = BootOrderNumbers(&ok);
  if (!ok)
    return -1;
  // The unique GUIDs are gathered once, before the options are walked, so that the disks are not
  // read again for each option. A disk contributes its first EFI system partition only.
  std::vector<std::array<uint8_t, 16>> esps;
  for (int disk = 0; disk < 16; ++disk) {
    uint8_t entry[128];
    if (ReadEspEntryOfDisk(disk, entry) >= 0) {
      std::array<uint8_t, 16> g;
      std::memcpy(g.data(), entry + 16, 16);
      esps.push_back(g);
    }
  }
  if (partition)
    esps.push_back(partition->bytes);
  const std::u16string wanted = plat::text::utf8_to_utf16(text);
  // The walk follows BootOrder, so of several matches the one the firmware would try first wins.
  // Options that exist without being listed are not considered.
  for (int number : listed) {
    const std::vector<uint8_t> o = ReadBootOption(number);
    std::u16string description;
    size_t at = 0, end = 0;
    uint8_t signature[16];
    // The order matters: at and end are set only by a successful split, and signature only when
    // HardDriveSignature succeeds. A listed number without a variable fails at the split.
    if (!SplitLoadOption(o, &description, &at, &end) ||
        description.find(wanted) == std::u16string::npos ||
        !HardDriveSignature(o, at, end, signature))
      continue;
    for (const auto &g : esps)
      if (std::memcmp(g.data(), signature, 16) == 0)
        return number;
  }
  return -1;
}

int BuildUefiDiskDescription(int disk, std::string &out) {
  out.clear();
  auto key = plat::registry::Key::open(plat::registry::Root::LocalMachine,
                                       "SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum");
  if (!key)
    return 0;
  auto text = key->get_string(std::to_string(disk));
  if (!text)
    return 0;
  std::string model;
  const std::string &t = *text;
  // Tested first because such a text also contains "\Disk".
  // "SCSI\Disk&Ven_ABC&Prod_Fast_Disk&Rev_1.0\5" becomes "ABC&Prod_Fast_Disk", then "ABC
  // Fast_Disk", then "ABC Fast Disk", and the result is "UEFI:ABC Fast Disk" with length 18.
  if (size_t ven = t.find("&Ven_"); ven != std::string::npos) {
    model = t.substr(ven + 5);
    // "&Prod_" joins vendor and product; "&Rev_" and what follows is dropped.
    if (size_t rev = model.find("&Rev_"); rev != std::string::npos)
      model.erase(rev);
    if (size_t prod = model.find("&Prod_"); prod != std::string::npos)
      model.replace(prod, 6, " ");
    // Needed when the text has no "&Rev_": the instance part behind the backslash would otherwise
    // stay in the model.
    if (size_t slash = model.find('\\'); slash != std::string::npos)
      model.erase(slash);
    std::replace(model.begin(), model.end(), '_', ' ');
  } else if (size_t d = t.find("\\Disk"); d != std::string::npos) {
    model = t.substr(d + 5);
  } else {
    return 0;
  }
  out = "UEFI:" + model;
  return static_cast<int>(out.size());
}

int CreateTargetBootManagerEntry() {
  const CopyJobRecord &job = g_PendingJob;
  for (int i = 0; i < kMaxLogicDrives; ++i) {
    const LogicDRIVE &source = job.Source[i];
    if (source.StartSector == 0)
      break;
    if (!GuidEquals(source.TypeGuid, kGuidEfiSystem))
      continue;
    const int k = FindDriveById(job.Target, kMaxLogicDrives, source.Id);
    // The first EFI system partition decides. If it has no counterpart in the target, later source
    // records are not tried.
    if (k < 0)
      return 0;
    const LogicDRIVE &target = job.Target[k];
    plat::Guid guid;
    std::memcpy(guid.bytes.data(), target.UniqueGuid, 16);
    // Only this byte changes; 0xFF wraps to 0x00 without a carry into the others.
    guid.bytes[15] = static_cast<uint8_t>(guid.bytes[15] + 1);
    return CreateUefiBootEntry(k + 1, target.StartSector, target.SectorCount, &guid,
                               "Windows Boot Manager", 0);
  }
  return 0;
}
