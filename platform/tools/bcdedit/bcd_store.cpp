// A boot configuration data store for bcdedit: objects, elements, devices and listings.
#include "platform/tools/bcdedit/bcd_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/bytes.h"
#include "platform/guid.h"
#include "platform/letters.h"
#include "platform/storage.h"
#include "platform/text.h"

namespace bcdedit {

namespace reg = plat::registry;
using plat::text::iequals_windows;

namespace {

// Reads and edits a boot store through the registry, and converts between bcdedit's words and the
// bytes the store keeps. Store::open sets root_, from which the other methods build their key
// paths; for a file, root_ names a hive loaded from a working copy. resolve turns what the user
// typed into the canonical identifier used in those paths. parse_device and device_text are
// opposites and must agree on the same byte offsets. close puts the working copy in the file's
// place, while destruction without it throws the copy away.
constexpr ElementName kNames[] = {
    {"device", 0x11000001},          {"path", 0x12000002},
    {"description", 0x12000004},     {"locale", 0x12000005},
    {"inherit", 0x14000006},         {"recoverysequence", 0x14000008},
    {"recoveryenabled", 0x16000009}, {"nointegritychecks", 0x16000048},
    {"testsigning", 0x16000049},     {"osdevice", 0x21000001},
    {"systemroot", 0x22000002},      {"resumeobject", 0x23000006},
    {"detecthal", 0x26000010},       {"winpe", 0x26000022},
    {"default", 0x23000003},         {"displayorder", 0x24000001},
    {"bootsequence", 0x24000002},    {"toolsdisplayorder", 0x24000010},
    {"timeout", 0x25000004},         {"ramdisksdidevice", 0x31000003},
    {"ramdisksdipath", 0x32000004},
};

// The device the boot manager was started from ("boot").
constexpr uint32_t kBootDevice = 5;

constexpr const char *kRamdiskOptionsId = "{ae5534e0-a924-466c-b836-758539a3ee3a}";

// Element keys are named by the type number as eight zero-padded hexadecimal digits; element_types
// reads those names back with base 16.
std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::vector<uint8_t> guid_bytes(const plat::Guid &g) {
  return std::vector<uint8_t>(g.bytes.begin(), g.bytes.end());
}

std::string lower(std::string s) {
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies at most 16 bytes, the width of the field, so a longer vector cannot run into the next
// one. A shorter one leaves the zeros the caller's buffer started with.
void put_bytes(std::vector<uint8_t> &out, size_t at, const std::vector<uint8_t> &b) {
  std::copy(b.begin(), b.begin() + std::min<size_t>(b.size(), 16), out.begin() + at);
}

// A 72-byte partition descriptor (type 6) at `at` of `out`.
void put_partition(std::vector<uint8_t> &out, size_t at, const PartitionIdentity &id) {
  // The flags and reserved words are not written and keep the buffer's zeros. The buffer must
  // reach at least 72 bytes past at.
  plat::put_le32(out.data() + at, 6);
  plat::put_le32(out.data() + at + 8, 0x48);
  put_bytes(out, at + 16, id.partition);
  plat::put_le32(out.data() + at + 36, id.mbr ? 1 : 0);
  put_bytes(out, at + 40, id.disk);
}

// The letter of the machine's partition with the identity, 0 when none has one.
char letter_of(const std::vector<uint8_t> &part, const std::vector<uint8_t> &disk, bool mbr) {
  // Asks partition_of_letter for the identity of one lettered partition after another until one
  // matches. The style must match too, since the same bytes are a GUID on one kind of disk and an
  // offset on the other. Failing to list the volumes looks the same as no match.
  auto vols = plat::letters::volumes();
  if (!vols)
    return 0;
  for (const auto &v : *vols) {
    if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.letter == 0)
      continue;
    auto id = partition_of_letter(v.letter);
    if (id && id->mbr == mbr && id->partition == part && id->disk == disk)
      return v.letter;
  }
  return 0;
}

std::string partition_text(const uint8_t *d, bool nested_ok) {
  (void)nested_ok;
  // d points at the descriptor, not at the element, so the offsets are those put_partition writes.
  // The last byte read is d[55], which the size checks in device_text cover.
  std::vector<uint8_t> part(d + 16, d + 32), disk(d + 40, d + 56);
  const bool mbr = plat::le32(d + 36) == 1;
  const char letter = letter_of(part, disk, mbr);
  if (letter)
    return std::string(1, letter) + ":";
  return "\\Device\\HarddiskVolume?";
}

} // namespace

std::optional<ElementName> element_by_name(const std::string &name) {
  for (const auto &n : kNames)
    if (iequals_windows(name, n.name))
      return n;
  return std::nullopt;
}

std::string element_name(uint32_t type) {
  for (const auto &n : kNames)
    if (n.type == type)
      return n.name;
  return hex8(type);
}

ElementFormat element_format(uint32_t type) {
  // The format is the low half of the top byte. 0x24000001 gives 0x24, masked to 4, an object
  // list; 0x12000004 gives 2, which lands in the default as a string, as does a format without a
  // case.
  switch ((type >> 24) & 0xF) {
  case 1:
    return ElementFormat::Device;
  case 3:
    return ElementFormat::Object;
  case 4:
    return ElementFormat::ObjectList;
  case 5:
    return ElementFormat::Integer;
  case 6:
    return ElementFormat::Boolean;
  case 7:
    return ElementFormat::IntegerList;
  default:
    return ElementFormat::String;
  }
}

plat::Result<PartitionIdentity> partition_of_letter(char letter) {
  auto vol = plat::letters::volume_of_letter(letter);
  if (!vol)
    return plat::fail(plat::kInvalidParameter,
                      std::string("drive ") + letter + ": is not a volume of this machine");
  if (vol->kind != plat::letters::VolumeEntry::Kind::Partition)
    return plat::fail(plat::kInvalidParameter,
                      std::string("drive ") + letter + ": is no partition of a disk");
  PartitionIdentity id;
  // Full 16-byte fields let the shorter MBR values end in zeros, so letter_of can compare whole
  // vectors.
  id.partition.assign(16, 0);
  id.disk.assign(16, 0);
  if (vol->style == plat::storage::PartitionStyle::Gpt) {
    auto layout = plat::storage::read_layout(vol->disk);
    if (!layout)
      return plat::fail(layout.error().code,
                        "the layout of the disk of " + std::string(1, letter) + ": cannot be read");
    id.partition = guid_bytes(vol->partition.unique_guid);
    id.disk = guid_bytes(layout->disk_guid);
  } else {
    id.mbr = true;
    // An offset of 1048576 (0x100000) is stored as 00 00 10 00 followed by zeros; the signature
    // fills the first 4 bytes of the disk field.
    plat::put_le64(id.partition.data(), vol->partition.offset);
    plat::put_le32(id.disk.data(), vol->mbr_signature);
  }
  return id;
}

std::vector<uint8_t> partition_device(const PartitionIdentity &id) {
  std::vector<uint8_t> out(88, 0);
  put_partition(out, 16, id);
  return out;
}

std::vector<uint8_t> ramdisk_device(const PartitionIdentity &id, const std::string &path,
                                    const std::vector<uint8_t> &options) {
  const auto wide = plat::text::utf8_to_utf16le(path);
  // The path starts at 140: 16 bytes of options, 52 of RAM disk header and the 72-byte nested
  // partition. The 2 extra bytes stay zero and end the path. For \boot.wim the path takes 18
  // bytes, so out has 160 and the size stored at 24 is 144, without the options.
  std::vector<uint8_t> out(140 + wide.size() + 2, 0);
  put_bytes(out, 0, options);
  plat::put_le32(out.data() + 16, 3);
  plat::put_le32(out.data() + 24, static_cast<uint32_t>(out.size() - 16));
  put_partition(out, 68, id);
  std::copy(wide.begin(), wide.end(), out.begin() + 140);
  return out;
}

plat::Result<std::vector<uint8_t>> parse_device(const std::string &text) {
  auto letter_of_text = [](const std::string &t) -> std::optional<char> {
    if (t.size() == 2 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':')
      return static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return std::nullopt;
  };
  const auto eq = text.find('=');
  const std::string kind = eq == std::string::npos ? text : text.substr(0, eq);
  const std::string rest = eq == std::string::npos ? "" : text.substr(eq + 1);
  if (iequals_windows(text, "boot")) {
    std::vector<uint8_t> out(88, 0);
    plat::put_le32(out.data() + 16, kBootDevice);
    plat::put_le32(out.data() + 24, 0x48);
    return out;
  }
  if (iequals_windows(kind, "partition")) {
    auto l = letter_of_text(rest);
    if (!l)
      return plat::fail(plat::kInvalidParameter, "partition= needs a drive letter: " + text);
    auto id = partition_of_letter(*l);
    if (!id)
      return id.error();
    return partition_device(*id);
  }
  if (iequals_windows(kind, "ramdisk")) {
    // ramdisk=[X:]\path\image.wim,{options}
    const auto close = rest.find(']');
    // The last comma parts path from options, so commas in the path survive. For [C:]\a.wim,{id}
    // close is 3 and comma is 10, giving the parent C: and the six characters \a.wim. A comma
    // before the bracket is refused, or the unsigned length of path would wrap around.
    const auto comma = rest.rfind(',');
    if (rest.empty() || rest[0] != '[' || close == std::string::npos ||
        comma == std::string::npos || comma < close)
      return plat::fail(plat::kInvalidParameter, "ramdisk= needs [X:]\\path,{options}: " + text);
    const std::string parent = rest.substr(1, close - 1);
    auto l = letter_of_text(parent);
    auto options = plat::parse_guid(rest.substr(comma + 1));
    const std::string path = rest.substr(close + 1, comma - close - 1);
    const bool boot = iequals_windows(parent, "boot");
    if ((!l && !boot) || !options || path.empty() || path[0] != '\\')
      return plat::fail(plat::kInvalidParameter, "ramdisk= needs [X:]\\path,{options}: " + text);
    if (boot) {
      // ramdisk_device nests a partition descriptor, so it gets a zero identity here and bytes 68
      // to 139 are then overwritten with a boot descriptor, type at 68 and size at 76. The options
      // and the path stay as built.
      auto out = ramdisk_device(
          PartitionIdentity{std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0), false}, path,
          guid_bytes(*options));
      std::fill(out.begin() + 68, out.begin() + 140, 0);
      plat::put_le32(out.data() + 68, kBootDevice);
      plat::put_le32(out.data() + 76, 0x48);
      return out;
    }
    auto id = partition_of_letter(*l);
    if (!id)
      return id.error();
    return ramdisk_device(*id, path, guid_bytes(*options));
  }
  return plat::fail(plat::kInvalidParameter,
                    "device forms here are partition=X: and ramdisk=[X:]\\path,{options}: " + text);
}

std::string device_text(const std::vector<uint8_t> &d) {
  if (d.size() >= 88 && plat::le32(d.data() + 16) == 6)
    return "partition=" + partition_text(d.data() + 16, false);
  if (d.size() >= 32 && plat::le32(d.data() + 16) == kBootDevice)
    return "boot";
  // 142 is the 140 bytes before the path and one UTF-16 unit, so the nested descriptor is complete
  // when it is read.
  if (d.size() >= 142 && plat::le32(d.data() + 16) == 3 &&
      (plat::le32(d.data() + 68) == 6 || plat::le32(d.data() + 68) == kBootDevice)) {
    std::u16string path;
    for (size_t i = 140; i + 1 < d.size(); i += 2) {
      const char16_t u = static_cast<char16_t>(d[i] | (d[i + 1] << 8));
      if (u == 0)
        break;
      path.push_back(u);
    }
    plat::Guid g;
    std::copy(d.begin(), d.begin() + 16, g.bytes.begin());
    const std::string parent = plat::le32(d.data() + 68) == kBootDevice
                                   ? std::string("boot")
                                   : partition_text(d.data() + 68, true);
    return "ramdisk=[" + parent + "]" + plat::text::utf16_to_utf8(path) + "," +
           plat::format_guid(g, false);
  }
  return "unknown";
}

// --- the store ------------------------------------------------------------------------------

plat::Result<Store> Store::open(const std::string &path) {
  Store s;
  if (path.empty()) {
    // hive_name_ stays empty for the system store, which tells finish that there is nothing to
    // unload or rename. Edits go straight into the machine's registry.
    s.root_ = "BCD00000000";
    auto k = reg::Key::open(reg::Root::LocalMachine, s.objects_path());
    if (!k)
      return plat::fail(k.error().code, "the system store (HKLM\\BCD00000000) is not loaded");
    s.open_ = true;
    return s;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return plat::fail(plat::kFileNotFound, "the store " + path + " was not found");
  // The run works on a copy beside the file, which replaces the file only when the command
  // succeeded: a refused or failed command leaves the store exactly as it was.
  s.hive_name_ = "BcdEditStore" + std::to_string(::getpid());
  s.root_ = s.hive_name_;
  s.file_ = path;
  // The process id in the name keeps two simultaneous runs apart, and staying in the store's
  // directory keeps the copy on the file system where finish renames it.
  s.work_ = path + "." + s.hive_name_;
  std::filesystem::copy_file(path, s.work_, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec)
    return plat::fail(plat::kWriteFault, "the store " + path + " cannot be copied for editing");
  if (auto st = reg::load_hive(reg::Root::LocalMachine, s.hive_name_, s.work_); !st) {
    // open_ is still false, so the destructor would not touch the copy; it has to be removed here.
    std::filesystem::remove(s.work_, ec);
    return plat::fail(st.error().code, "the store " + path + " cannot be opened");
  }
  // Set before the Objects check, so that a failure there unloads the hive and removes the copy
  // when s is destroyed.
  s.open_ = true;
  if (!reg::Key::open(reg::Root::LocalMachine, s.objects_path()))
    return plat::fail(plat::kInvalidData, "the store " + path + " holds no Objects key");
  return s;
}

// The source gives up open_, which stands for the duty to unload the hive and settle the file.
// Otherwise the moved-from Store's destructor would unload the hive its successor is using.
Store::Store(Store &&o) noexcept
    : root_(o.root_), hive_name_(o.hive_name_), file_(o.file_), work_(o.work_), open_(o.open_) {
  o.open_ = false;
}

Store::~Store() { (void)finish(false); }

plat::Status Store::close() { return finish(true); }

// Acts once: open_ is cleared first, so a later call, such as the destructor's after close,
// returns success at once. The hive is unloaded before the rename, and if unloading fails the file
// keeps its old content.
plat::Status Store::finish(bool keep) {
  if (!open_)
    return {};
  open_ = false;
  if (hive_name_.empty())
    return {};
  auto st = reg::unload_hive(reg::Root::LocalMachine, hive_name_);
  std::error_code ec;
  if (st && keep) {
    std::filesystem::rename(work_, file_, ec);
    if (ec)
      st = plat::fail(plat::kWriteFault, "the store " + file_ + " cannot be replaced");
  }
  std::filesystem::remove(work_, ec);
  return st;
}

std::string Store::objects_path() const { return root_ + "\\Objects"; }

plat::Result<std::string> Store::resolve(const std::string &id) const {
  // Aliases are matched first, since they would fail the GUID length test below. A successful
  // result means the identifier is well formed, not that the object exists; exists answers that.
  if (iequals_windows(id, "{bootmgr}"))
    return std::string(kBootMgrId);
  if (iequals_windows(id, "{ramdiskoptions}"))
    return std::string(kRamdiskOptionsId);
  if (iequals_windows(id, "{default}") || iequals_windows(id, "{current}")) {
    // {current} and {default} read the same element, so both change meaning when the default is
    // set.
    auto v = element(kBootMgrId, 0x23000003);
    if (!v || v->type != reg::kRegSz)
      return plat::fail(plat::kFileNotFound, id + " names no entry in this store");
    auto text = plat::text::utf16le_to_utf8(v->data);
    text = text.substr(0, text.find('\0'));
    auto g = plat::parse_guid(text);
    if (!g)
      return plat::fail(plat::kInvalidData, "the boot manager's default is no identifier");
    return plat::format_guid(*g, false);
  }
  if (id.size() != 38 || id.front() != '{')
    return plat::fail(plat::kInvalidParameter, "the identifier " + id + " is not valid");
  auto g = plat::parse_guid(id);
  if (!g)
    return plat::fail(plat::kInvalidParameter, "the identifier " + id + " is not valid");
  return plat::format_guid(*g, false);
}

// An object counts as present when its Description key opens; an object key without one is treated
// as missing.
bool Store::exists(const std::string &id) const {
  return static_cast<bool>(
      reg::Key::open(reg::Root::LocalMachine, objects_path() + "\\" + id + "\\Description"));
}

std::vector<std::string> Store::objects() const {
  auto k = reg::Key::open(reg::Root::LocalMachine, objects_path());
  if (!k)
    return {};
  auto names = k->subkeys();
  return names ? *names : std::vector<std::string>{};
}

plat::Result<uint32_t> Store::object_type(const std::string &id) const {
  auto k = reg::Key::open(reg::Root::LocalMachine, objects_path() + "\\" + id + "\\Description");
  if (!k)
    return k.error();
  return k->get_dword("Type");
}

// The order matters: set_element refuses an object that exists does not find, so the Description
// key must be there before the description element is written. Nothing is undone here on failure;
// for a store file the working copy is dropped instead.
plat::Status Store::create(const std::string &id, uint32_t type, const std::string &description) {
  if (exists(id))
    return plat::fail(plat::kAlreadyExists,
                      "an object with the identifier " + id + " already exists");
  auto d = reg::Key::create(reg::Root::LocalMachine, objects_path() + "\\" + id + "\\Description");
  if (!d)
    return d.error();
  if (auto st = d->set_dword("Type", type); !st)
    return st;
  if (auto e = reg::Key::create(reg::Root::LocalMachine, objects_path() + "\\" + id + "\\Elements");
      !e)
    return e.error();
  if (description.empty())
    return {};
  const auto wide = plat::text::utf8_to_utf16le(description + std::string(1, '\0'));
  return set_element(id, 0x12000004, reg::kRegSz, wide);
}

plat::Status Store::remove(const std::string &id) {
  if (!exists(id))
    return plat::fail(plat::kFileNotFound, "the object " + id + " was not found");
  // displayorder, bootsequence and toolsdisplayorder. They are cleaned before the object is
  // deleted, so a failure in between does not leave them naming an object that is gone.
  for (uint32_t list_type : {0x24000001u, 0x24000002u, 0x24000010u}) {
    auto ids = list(kBootMgrId, list_type);
    const auto before = ids.size();
    std::erase_if(ids, [&](const std::string &x) { return iequals_windows(x, id); });
    // A list the boot manager lacks comes back empty; writing it without a change would create the
    // element.
    if (ids.size() != before)
      if (auto st = set_list(kBootMgrId, list_type, ids); !st)
        return st;
  }
  return reg::delete_tree(reg::Root::LocalMachine, objects_path() + "\\" + id);
}

plat::Result<reg::Value> Store::element(const std::string &id, uint32_t type) const {
  auto k = reg::Key::open(reg::Root::LocalMachine,
                          objects_path() + "\\" + id + "\\Elements\\" + hex8(type));
  if (!k)
    return k.error();
  return k->query_value("Element");
}

std::vector<uint32_t> Store::element_types(const std::string &id) const {
  std::vector<uint32_t> out;
  auto k = reg::Key::open(reg::Root::LocalMachine, objects_path() + "\\" + id + "\\Elements");
  if (!k)
    return out;
  auto names = k->subkeys();
  if (!names)
    return out;
  for (const auto &n : *names) {
    // stoul throws on a name that does not start as a number and stops early on one such as
    // 12000004x, where used is 8 and the size 9. Both kinds are skipped and the other elements
    // still listed.
    try {
      size_t used = 0;
      const unsigned long v = std::stoul(n, &used, 16);
      if (used == n.size())
        out.push_back(static_cast<uint32_t>(v));
    } catch (...) {
    }
  }
  return out;
}

plat::Status Store::set_element(const std::string &id, uint32_t type, uint32_t reg_type,
                                const std::vector<uint8_t> &data) {
  // Without this check, creating the element key could leave an object with Elements but no
  // Description. reg_type and data are stored as given, so the caller must match them to the
  // element's format.
  if (!exists(id))
    return plat::fail(plat::kFileNotFound, "the object " + id + " was not found");
  auto k = reg::Key::create(reg::Root::LocalMachine,
                            objects_path() + "\\" + id + "\\Elements\\" + hex8(type));
  if (!k)
    return k.error();
  return k->set_value("Element", reg_type, data);
}

std::vector<std::string> Store::list(const std::string &id, uint32_t type) const {
  auto v = element(id, type);
  if (!v)
    return {};
  std::vector<std::string> out;
  const std::string all = plat::text::utf16le_to_utf8(v->data);
  size_t at = 0;
  // One string per pass; an empty one ends the list. For a, NUL, b, NUL, NUL, at runs 0, 2, 4 and
  // the third pass stops. Data without a final terminator still yields its last string.
  while (at < all.size()) {
    const auto end = all.find('\0', at);
    const std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (one.empty())
      break;
    out.push_back(lower(one));
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return out;
}

plat::Status Store::set_list(const std::string &id, uint32_t type,
                             const std::vector<std::string> &ids) {
  // One terminator follows each identifier and one more ends the list: a single 38-character
  // identifier becomes 40 characters, 80 bytes. An empty vector writes just the end mark and keeps
  // the element.
  std::string all;
  for (const auto &x : ids)
    all += x + std::string(1, '\0');
  all += std::string(1, '\0');
  return set_element(id, type, reg::kRegMultiSz, plat::text::utf8_to_utf16le(all));
}

std::string describe(const Store &store, const std::string &id) {
  auto type = store.object_type(id);
  std::string heading = "Windows Boot Loader";
  if (type && *type == kTypeBootMgr)
    heading = "Windows Boot Manager";
  else if (type && *type == kTypeDeviceOptions)
    heading = "Device options";
  else if (type && *type != kTypeOsLoader)
    heading = "Application";
  std::string out = heading + "\n" + std::string(heading.size(), '-') + "\n";
  auto line = [&](const std::string &name, const std::string &value) {
    std::string n = name;
    if (n.size() < 24)
      n.resize(24, ' ');
    else
      n += ' ';
    out += n + value + "\n";
  };
  line("identifier", id);
  for (uint32_t t : store.element_types(id)) {
    auto v = store.element(id, t);
    if (!v)
      continue;
    std::string text;
    switch (element_format(t)) {
    case ElementFormat::Device:
      text = device_text(v->data);
      break;
    case ElementFormat::ObjectList: {
      const auto ids = store.list(id, t);
      // The element's name stands beside the first identifier only. The continue after the loop
      // skips the shared line call below, so an empty list shows nothing.
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i == 0)
          line(element_name(t), ids[i]);
        else
          line("", ids[i]);
      }
      continue;
    }
    case ElementFormat::Integer:
      // Data shorter than 8 bytes shows as a question mark, because le64 would read past its end.
      text = v->data.size() >= 8 ? std::to_string(plat::le64(v->data.data())) : "?";
      break;
    case ElementFormat::Boolean:
      text = !v->data.empty() && v->data[0] ? "Yes" : "No";
      break;
    default: {
      text = plat::text::utf16le_to_utf8(v->data);
      text = text.substr(0, text.find('\0'));
      break;
    }
    }
    line(element_name(t), text);
  }
  return out;
}

} // namespace bcdedit
