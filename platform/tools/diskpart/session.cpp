// DiskPart commands: selections, letters, extension, clean-up, GPT attributes, listing,
// deletion, the MBR boot flag and the quick format.
#include "session.h"
#include "platform/bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "table_edit.h"

namespace diskpart {

namespace {

using plat::le32;

using plat::storage::FileSystem;
using plat::storage::PartitionStyle;

// GPT partition type GUIDs. type_word names them in the listing; assign and format refuse the
// reserved type, runs_system looks for the system type, and delete_selected lets the basic data
// type go without "override".
const plat::Guid kEspType = *plat::parse_guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const plat::Guid kMsrType = *plat::parse_guid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const plat::Guid kRecoveryType = *plat::parse_guid("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
const plat::Guid kBasicDataType = *plat::parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
constexpr uint64_t kMiB = 1 << 20;

// Text past 511 bytes is cut off by snprintf. The arguments pass through C varargs, so a
// std::string must be given as c_str().
std::string fmt(const char *format, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

Outcome failure(uint32_t code, std::string message) { return Outcome{code, std::move(message)}; }
Outcome bad(std::string message) { return failure(kExitBadCommand, std::move(message)); }
Outcome service(const std::string &what, const plat::Error &e) {
  return failure(kExitServiceFailure, what + ": " + e.text());
}

bool is_extended_type(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// Where the free space after each logical partition ends: at the next logical's EBR, or at
// the end of the extended partition. Walks the EBR chain (bounded, so a looping chain ends).
std::map<uint64_t, uint64_t> logical_limits(const plat::storage::Disk &d,
                                            const plat::storage::PartitionEntry &container) {
  std::map<uint64_t, uint64_t> out;
  const uint64_t ss = d.sector_size();
  const uint64_t end = container.offset + container.length;
  std::vector<uint8_t> sector(ss);
  uint64_t ebr = container.offset;
  for (int guard = 0; guard < 256 && ebr < end; ++guard) {
    // An EBR ends in the 55 AA signature like an MBR. An unreadable or unsigned sector ends the
    // walk, and the limits found so far are returned.
    if (!d.read(ebr, sector) || sector[510] != 0x55 || sector[511] != 0xAA)
      break;
    // The partition table starts at byte 446 with 16-byte entries; in an entry the type is at byte
    // 4 and the start sector at byte 8. The first entry describes the logical partition, the
    // second links to the next EBR.
    const uint8_t *e0 = sector.data() + 446, *e1 = sector.data() + 462;
    // The first entry counts from its own EBR, the second from the start of the container. With
    // container and first EBR at sector 2048, a first start of 2048 puts the data at 4096, and a
    // second start of 206848 puts the next EBR at 208896, which is also the first partition's
    // limit.
    uint64_t data = ebr + uint64_t{le32(e0 + 8)} * ss;
    uint64_t next = 0;
    if (is_extended_type(e1[4]) && le32(e1 + 8) != 0)
      next = container.offset + uint64_t{le32(e1 + 8)} * ss;
    if (e0[4] != 0)
      out[data] = next > ebr && next < end ? next : end;
    // Stops at the last link, where next is 0, and at a link that does not lead forward.
    if (next <= ebr)
      break;
    ebr = next;
  }
  return out;
}

// Moves up a unit while the number is at least 10240, cutting off fractions: 5 GiB stays "5120
// MB", 20 GiB becomes "20 GB", and less than 1024 bytes shows as "0 KB".
std::string size_text(uint64_t bytes) {
  const char *units[] = {"KB", "MB", "GB", "TB"};
  uint64_t v = bytes / 1024;
  int u = 0;
  while (u < 3 && v >= 10 * 1024) {
    v /= 1024;
    ++u;
  }
  return std::to_string(v) + " " + units[u];
}

// Columns of the listing: characters beyond ASCII take two columns on a terminal.
std::string pad(const std::string &s, size_t width) {
  // Counts UTF-8 lead bytes, since continuation bytes (10xxxxxx) add no column. "種類" is 6 bytes
  // but 4 columns, so a width of 18 adds 14 spaces. A text that fills the width still gets one
  // space, to keep the columns apart.
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80)
      ++cols;
    else if ((c & 0xC0) == 0xC0)
      cols += 2;
  }
  return s + std::string(cols < width ? width - cols : 1, ' ');
}

std::string type_word(const DiskState &d, const PartitionState &p) {
  if (d.style == PartitionStyle::Mbr) {
    if (p.extended)
      return "拡張";
    if (p.logical)
      return "論理";
    if (p.mbr_type == 0x27)
      return "回復";
    return "プライマリ";
  }
  if (p.type_guid == kEspType)
    return "システム";
  if (p.type_guid == kMsrType)
    return "予約";
  if (p.type_guid == kRecoveryType)
    return "回復";
  if (p.type_guid == kBasicDataType)
    return "プライマリ";
  return "不明";
}

std::string find_program(const std::string &name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The usual system folders come after PATH's own, so the file-system tools are found even when
  // PATH leaves out the sbin folders.
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty())
      continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0)
      return p;
  }
  return {};
}

// Runs a file-system program to its end; its output is kept for the error message.
plat::Status run_program(const std::string &name, const std::vector<std::string> &args) {
  std::string path = find_program(name);
  if (path.empty())
    return plat::fail(plat::kFileNotFound, name + " is not installed");
  plat::ProcessOptions opts;
  opts.hidden = true;
  opts.capture_output = true;
  opts.merge_stderr = true;
  auto r = plat::run(path, args, opts);
  if (!r)
    return r.error();
  // A program that ran but ended with a nonzero code is an error too. Its output loses trailing
  // line ends, since error_line in main.cpp adds its own.
  if (r->exit_code != 0) {
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return plat::fail(plat::kGenFailure,
                      name + " ended with " + std::to_string(r->exit_code) + ": " + out);
  }
  return {};
}

// The file system "recommended" gives: NTFS on fixed disks; on removable media FAT (mkfs.fat
// picks FAT12, FAT16 or FAT32 by the size) up to 32 GiB and exFAT above.
struct FormatPlan {
  const char *program;
  // Fat32 stands for the whole FAT family here; format() probes afterwards to learn which one was
  // made.
  FileSystem expected;
};

FormatPlan recommended_format(bool removable, uint64_t length) {
  if (!removable)
    return {"mkntfs", FileSystem::Ntfs};
  // Exactly 32 GiB still gets FAT. The 64-bit operand matters: 32 << 30 does not fit an int.
  if (length <= (uint64_t{32} << 30))
    return {"mkfs.fat", FileSystem::Fat32};
  return {"mkfs.exfat", FileSystem::ExFat};
}

std::vector<std::string> format_arguments(const FormatPlan &plan, const std::string &device,
                                          uint64_t sector_size, uint64_t first_sector) {
  // The start sector is meant for the boot sector's hidden-sectors field; the tool has to be told
  // because it works on a device covering the partition alone. A partition at 1 MiB with 512-byte
  // sectors passes 2048.
  const std::string ss = std::to_string(sector_size), start = std::to_string(first_sector);
  if (plan.expected == FileSystem::Ntfs)
    return {"-Q", "-F", "-q", "-s", ss, "-p", start, "-H", "255", "-S", "63", device};
  if (plan.expected == FileSystem::Fat32)
    return {"-I", "-S", ss, "-h", start, device};
  return {device};
}

// The MBR type Windows gives a partition it formats with the file system.
std::optional<uint8_t> mbr_type_for(FileSystem fs) {
  switch (fs) {
  case FileSystem::Ntfs:
  case FileSystem::ExFat:
    return 0x07;
  case FileSystem::Fat32:
    return 0x0C;
  case FileSystem::Fat16:
    return 0x0E;
  case FileSystem::Fat12:
    return 0x01;
  default:
    return std::nullopt;
  }
}

} // namespace

// With apply false the commands change only this object's record of the disks and letters, so
// later commands are checked against the state earlier ones would leave. Run in main.cpp puts the
// whole script through such a session before the applying one.
Session::Session(bool apply) : apply_(apply) {}

plat::Status Session::load_letters() {
  // The letters are read once. After that assign, remove, clean and delete_selected keep both
  // records current themselves.
  if (letters_loaded_)
    return {};
  auto all = plat::letters::volumes();
  if (!all)
    return all.error();
  used_letters_ = 0;
  volume_letters_.clear();
  for (const auto &v : *all) {
    if (!v.letter)
      continue;
    // Bit 0 is A and bit 25 is Z, so C sets the value 4. Letters of volumes that are not disk
    // partitions are marked here as well, which keeps assign from handing them out, but they get
    // no entry in volume_letters_.
    used_letters_ |= 1u << (v.letter - 'A');
    if (v.kind == plat::letters::VolumeEntry::Kind::Partition)
      volume_letters_[v.letter] = {v.disk, v.partition.offset};
  }
  letters_loaded_ = true;
  return {};
}

// Returns the cached state unless `reread` is set. A reread overwrites the entry, partitions
// included, so PartitionState pointers taken before it no longer hold; callers copy what they need
// first.
plat::Result<DiskState *> Session::disk(int number, bool reread) {
  if (!reread)
    if (auto it = disks_.find(number); it != disks_.end())
      return &it->second;
  if (auto st = load_letters(); !st)
    return st.error();
  auto d = plat::storage::Disk::open(number);
  if (!d)
    return d.error();
  auto layout = d->layout();
  if (!layout)
    return layout.error();
  DiskState s;
  s.number = number;
  s.style = layout->style;
  s.size = d->size();
  s.sector_size = d->sector_size();
  const uint64_t ss = s.sector_size;
  uint64_t table_end = s.size;
  // last_usable_lba is inclusive, hence the + 1. MBR sector numbers have 32 bits, so with 512-byte
  // sectors its table reaches 2 TiB even on a larger disk.
  if (s.style == PartitionStyle::Gpt)
    table_end = std::min(table_end, (layout->last_usable_lba + 1) * ss);
  else
    table_end = std::min(table_end, (uint64_t{1} << 32) * ss);
  std::map<uint64_t, uint64_t> logical;
  for (const auto &p : layout->partitions)
    if (p.extended)
      logical.merge(logical_limits(*d, p));
  for (const auto &p : layout->partitions) {
    PartitionState ps;
    ps.number = p.number;
    ps.offset = p.offset;
    ps.length = p.length;
    ps.extended = p.extended;
    ps.logical = p.logical;
    ps.mbr_type = p.mbr_type;
    ps.active = p.boot_indicator;
    ps.type_guid = p.type_guid;
    ps.attributes = p.attributes;
    if (!p.extended) {
      auto fs = plat::storage::probe_file_system(*d, p.offset);
      ps.fs = fs ? *fs : FileSystem::None;
    }
    if (p.logical) {
      // A logical partition the EBR walk did not reach gets its own end as the limit, which leaves
      // it no room to grow.
      auto it = logical.find(p.offset);
      ps.limit = it != logical.end() ? it->second : p.offset + p.length;
    } else {
      // Other partitions may grow up to the nearest later start, or to the end of the table's
      // range. Logical ones are left out of the search because they lie inside the extended
      // partition.
      ps.limit = table_end;
      for (const auto &q : layout->partitions)
        if (!q.logical && q.offset > p.offset)
          ps.limit = std::min(ps.limit, q.offset);
    }
    // extend() subtracts the partition's end from the limit in unsigned arithmetic, so a limit
    // below the end, as with overlapping entries, would wrap to a huge room.
    ps.limit = std::max(ps.limit, p.offset + p.length);
    for (const auto &[letter, where] : volume_letters_)
      if (where.first == number && where.second == p.offset)
        ps.letter = letter;
    s.partitions.push_back(ps);
  }
  disks_[number] = std::move(s);
  return &disks_[number];
}

// The selection is kept as a start offset, not a pointer or number, so it outlives a reread and
// the renumbering of logical partitions. Gives nullptr when nothing is selected or the offset is
// no longer in the record.
PartitionState *Session::selected_partition() {
  if (!disk_ || !partition_)
    return nullptr;
  auto it = disks_.find(*disk_);
  if (it == disks_.end())
    return nullptr;
  for (auto &p : it->second.partitions)
    if (p.offset == *partition_)
      return &p;
  return nullptr;
}

Outcome Session::run(const Command &c, std::string &out) {
  switch (c.verb) {
  case Verb::SelectDisk:
    return select_disk(c, out);
  case Verb::SelectPartition:
    return select_partition(c, out);
  case Verb::SelectVolume:
    return select_volume(c, out);
  case Verb::Assign:
    return assign(c, out);
  case Verb::Remove:
    return remove(c, out);
  case Verb::Extend:
    return extend(c, out);
  case Verb::Clean:
    return clean(c, out);
  case Verb::GptAttributes:
    return gpt_attributes(c, out);
  case Verb::ListPartition:
    return list_partition(out);
  case Verb::DeletePartition:
  case Verb::DeleteVolume:
    return delete_selected(c, out);
  case Verb::Active:
    return active(c, out);
  case Verb::Format:
    return format(c, out);
  case Verb::Exit:
    return {};
  }
  return bad("unknown command");
}

Outcome Session::select_disk(const Command &c, std::string &out) {
  if (c.number >= plat::storage::disk_count())
    return bad(fmt("ディスク %d はありません。", c.number));
  auto d = disk(c.number);
  if (!d)
    return service(fmt("ディスク %d を読めません", c.number), d.error());
  // The selection changes after the read succeeded, so a failed command leaves the earlier one in
  // place. A newly selected disk starts with no partition selected, even if it is the same disk.
  disk_ = c.number;
  partition_.reset();
  if (apply_)
    out += fmt("ディスク %d が選択されました。\n", c.number);
  return {};
}

Outcome Session::select_partition(const Command &c, std::string &out) {
  if (!disk_)
    return bad("ディスクが選択されていません。");
  for (const auto &p : disks_[*disk_].partitions)
    if (p.number == c.number) {
      partition_ = p.offset;
      if (apply_)
        out += fmt("パーティション %d が選択されました。\n", c.number);
      return {};
    }
  return bad(fmt("パーティション %d はありません。", c.number));
}

Outcome Session::select_volume(const Command &c, std::string &out) {
  if (auto st = load_letters(); !st)
    return service("ドライブ文字を読めません", st.error());
  auto it = volume_letters_.find(c.letter);
  if (it == volume_letters_.end()) {
    if (used_letters_ & (1u << (c.letter - 'A')))
      return bad(fmt("ボリューム %c: はディスク上のボリュームではありません。", c.letter));
    return bad(fmt("ボリューム %c: はありません。", c.letter));
  }
  auto d = disk(it->second.first);
  if (!d)
    return service(fmt("ディスク %d を読めません", it->second.first), d.error());
  disk_ = it->second.first;
  partition_ = it->second.second;
  if (apply_)
    out += fmt("ボリューム %c: が選択されました。\n", c.letter);
  return {};
}

Outcome Session::assign(const Command &c, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションまたはボリュームが選択されていません。");
  const DiskState &d = disks_[*disk_];
  if (p->extended || (d.style == PartitionStyle::Gpt && p->type_guid == kMsrType))
    return bad("このパーティションにはドライブ文字を割り当てられません。");
  if (p->letter)
    return bad(fmt("このボリュームにはドライブ文字 %c: があります。", p->letter));
  char letter = c.letter;
  if (letter) {
    if (used_letters_ & (1u << (letter - 'A')))
      return bad(fmt("ドライブ文字 %c: は使用中です。", letter));
  } else {
    // The search starts at C, so A and B are given only when named. With C and D in use the result
    // is E.
    for (char l = 'C'; l <= 'Z' && !letter; ++l)
      if (!(used_letters_ & (1u << (l - 'A'))))
        letter = l;
    if (!letter)
      return bad("空いているドライブ文字がありません。");
  }
  if (apply_) {
    auto r = plat::letters::assign_letter(*disk_, p->offset, letter);
    if (!r)
      return service("ドライブ文字を割り当てられません", r.error());
    letter = *r;
    out += fmt("ドライブ文字 %c: を割り当てました。\n", letter);
  }
  // Recorded in the checking run as well, so a second assign of the same letter is caught there.
  p->letter = letter;
  used_letters_ |= 1u << (letter - 'A');
  volume_letters_[letter] = {*disk_, p->offset};
  return {};
}

Outcome Session::remove(const Command &c, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションまたはボリュームが選択されていません。");
  if (!p->letter)
    return bad("このボリュームにはドライブ文字がありません。");
  if (c.letter && c.letter != p->letter)
    return bad(fmt("このボリュームのドライブ文字は %c: です。", p->letter));
  char letter = p->letter;
  if (apply_) {
    if (auto st = plat::letters::remove_letter(letter); !st)
      return service(fmt("ドライブ文字 %c: を削除できません", letter), st.error());
    out += fmt("ドライブ文字 %c: を削除しました。\n", letter);
  }
  p->letter = 0;
  used_letters_ &= ~(1u << (letter - 'A'));
  volume_letters_.erase(letter);
  return {};
}

Outcome Session::extend(const Command &c, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションまたはボリュームが選択されていません。");
  if (p->extended)
    return bad("拡張パーティションは拡張できません。");
  // None is let through: a partition without a known file system just gets longer, with no
  // file-system step.
  if (p->fs != FileSystem::Ntfs && p->fs != FileSystem::None)
    return bad(fmt("このファイル システム (%s) のボリュームは拡張できません。",
                   std::string(plat::storage::file_system_name(p->fs)).c_str()));
  const DiskState &d = disks_[*disk_];
  const uint64_t end = p->offset + p->length;
  const uint64_t room = (p->limit - end) / d.sector_size * d.sector_size;
  uint64_t growth = 0;
  if (c.size_mib) {
    // Compares in MiB so the multiplication below cannot overflow. With 100.5 MiB of room,
    // size=100 fits and size=101 fails, while no size takes all 100.5.
    if (*c.size_mib > room / kMiB)
      return failure(kExitNotEnoughSpace, "ディスクに十分な空き領域がありません。");
    growth = *c.size_mib * kMiB;
  } else {
    if (room == 0)
      return failure(kExitNotEnoughSpace, "ディスクに十分な空き領域がありません。");
    growth = room;
  }
  if (growth == 0) {
    if (apply_)
      out += "ボリュームの大きさは変わりません。\n";
    return {};
  }
  const uint64_t new_length = p->length + growth;
  if (apply_) {
    // Copies are taken because the reread at the end replaces the record p points into.
    const int disk_number = *disk_;
    const uint64_t offset = p->offset;
    const int number = p->number;
    const uint64_t old_length = p->length;
    const bool ntfs = p->fs == FileSystem::Ntfs;
    // The volume is locked for the whole change: no mount, no other handle.
    auto vol = plat::storage::Volume::open_partition(disk_number, offset,
                                                     plat::storage::OpenOptions{.write = true});
    if (!vol)
      return service("ボリュームを開けません", vol.error());
    if (auto st = vol->lock(); !st)
      return service("ボリュームが使用中です", st.error());
    // Read before ntfsresize runs, since afterwards the flag would be set in any case. An
    // unreadable flag counts as not dirty.
    bool was_dirty = ntfs && vol->is_dirty().value_or(false);
    // The partition grows before the file system, which needs the new space to lie inside its
    // partition.
    if (auto st = set_partition_length(disk_number, number, new_length); !st)
      return service("パーティションを拡張できません", st.error());
    if (ntfs) {
      plat::Status grown;
      {
        // The device covers the new length; ntfsresize without a size option grows the file system
        // to fill the device. Its scope ends before a rollback shortens the partition.
        auto dev = plat::fs::RangeDevice::attach(disk_number, offset, new_length);
        if (!dev)
          grown = dev.error();
        else
          grown = run_program("ntfsresize", {"-f", "-P", dev->path()});
        // ntfsresize leaves the volume marked for a check; an online extension does not.
        if (grown && dev && !was_dirty)
          grown = run_program("ntfsfix", {"-d", dev->path()});
      }
      if (!grown) {
        // The file system did not grow: the partition goes back to fit it.
        (void)set_partition_length(disk_number, number, old_length);
        return service("ファイル システムを拡張できません", grown.error());
      }
    }
    (void)vol->unlock();
    out += fmt("ボリュームを %llu MB 拡張しました。\n",
               static_cast<unsigned long long>(growth / kMiB));
    auto reread = disk(disk_number, true);
    if (!reread)
      return service("ディスクを読めません", reread.error());
    return {};
  }
  // The limit stays as it was, so a second extend in the same script is checked against the room
  // that is left.
  p->length = new_length;
  return {};
}

Outcome Session::clean(const Command &, std::string &out) {
  if (!disk_)
    return bad("ディスクが選択されていません。");
  auto running = running_system();
  if (!running)
    return service("マシンを読めません", running.error());
  if ((*running)->holds_disk(*disk_))
    return failure(kExitServiceFailure, "実行中のシステムのディスクは消去できません。");
  DiskState &d = disks_[*disk_];
  if (apply_) {
    const int number = *disk_;
    // Every volume of the disk is locked first, so none is in use while its table goes.
    std::vector<plat::storage::Volume> locked;
    for (const auto &p : d.partitions) {
      if (p.extended)
        continue;
      auto vol = plat::storage::Volume::open_partition(number, p.offset,
                                                       plat::storage::OpenOptions{.write = true});
      if (!vol)
        return service("ボリュームを開けません", vol.error());
      if (auto st = vol->lock(); !st)
        return service("ボリュームが使用中です", st.error());
      // Moving the volume into the vector keeps it open until this block ends, past wipe_tables.
      // If one volume cannot be locked, the return comes before the tables are touched.
      locked.push_back(std::move(*vol));
    }
    if (auto st = wipe_tables(number); !st)
      return service("ディスクを消去できません", st.error());
    if (auto st = plat::letters::forget_disk(number); !st)
      return service("ドライブ文字を更新できません", st.error());
    out += "ディスクを消去しました。\n";
  }
  // Both runs bring the record to the state of an empty disk: letters freed, no partitions, Raw
  // style. The disk stays selected, the partition does not.
  for (const auto &p : d.partitions)
    if (p.letter) {
      used_letters_ &= ~(1u << (p.letter - 'A'));
      volume_letters_.erase(p.letter);
    }
  d.partitions.clear();
  d.style = PartitionStyle::Raw;
  partition_.reset();
  return {};
}

Outcome Session::gpt_attributes(const Command &c, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションまたはボリュームが選択されていません。");
  if (disks_[*disk_].style != PartitionStyle::Gpt)
    return bad("GPT ディスクではありません。");
  if (apply_) {
    if (auto st = set_gpt_attributes(*disk_, p->number, c.attributes); !st)
      return service("GPT 属性を設定できません", st.error());
    out += "GPT 属性を設定しました。\n";
  }
  p->attributes = c.attributes;
  return {};
}

Outcome Session::list_partition(std::string &out) {
  if (!disk_)
    return bad("ディスクが選択されていません。");
  if (!apply_)
    return {};
  const DiskState &d = disks_[*disk_];
  if (d.partitions.empty()) {
    out += "このディスクにはパーティションがありません。\n";
    return {};
  }
  out += "\n  " + pad("Partition ###", 15) + pad("種類", 18) + pad("サイズ", 9) + "オフセット\n";
  out += "  -------------  ----------------  -------  -------\n";
  std::vector<const PartitionState *> order;
  for (const auto &p : d.partitions)
    order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](auto *a, auto *b) { return a->offset < b->offset; });
  for (const auto *p : order) {
    std::string size = size_text(p->length);
    out += std::string(partition_ && *partition_ == p->offset ? "* " : "  ") +
           pad("Partition " + std::to_string(p->number), 15) + pad(type_word(d, *p), 18) +
           std::string(size.size() < 7 ? 7 - size.size() : 0, ' ') + size + "  " +
           size_text(p->offset) + "\n";
  }
  return {};
}

plat::Result<const plat::system_disks::RunningSystem *> Session::running_system() {
  if (!running_) {
    auto found = plat::system_disks::running_system();
    if (!found)
      return found.error();
    running_ = std::move(*found);
  }
  return &*running_;
}

// Tests in turn: a PE machine protects no partition; then overlap with the running system; then
// the system drive's volume; last the EFI system partition or the active primary, on a disk that
// holds the running system.
plat::Result<bool> Session::runs_system(int disk, const PartitionState &p) {
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error();
  const plat::Machine &m = **machine;
  if (m.pe)
    return false;
  auto running = running_system();
  if (!running)
    return running.error();
  if ((*running)->overlaps(disk, p.offset, p.length))
    return true;
  if (!system_volume_) {
    // Disk -1 records that the lookup was done and found nothing. It matches no real disk, so the
    // comparison below fails.
    system_volume_ = std::pair<int, uint64_t>{-1, 0};
    // A machine without Windows has no system drive; its system disk still counts below.
    if (auto drive = plat::letters::system_drive()) {
      auto v = plat::letters::volume_of_letter(*drive);
      if (v && v->kind == plat::letters::VolumeEntry::Kind::Partition)
        system_volume_ = std::pair<int, uint64_t>{v->disk, v->partition.offset};
    }
  }
  if (system_volume_->first == disk && system_volume_->second == p.offset)
    return true;
  if (!(*running)->holds_disk(disk))
    return false;
  const DiskState &d = disks_[disk];
  return d.style == PartitionStyle::Gpt ? p.type_guid == kEspType
                                        : p.active && !p.logical && !p.extended;
}

Outcome Session::delete_selected(const Command &c, std::string &out) {
  const bool volume = c.verb == Verb::DeleteVolume;
  PartitionState *p = selected_partition();
  if (!p)
    return bad(volume ? "ボリュームが選択されていません。"
                      : "パーティションが選択されていません。");
  const int number = *disk_;
  DiskState &d = disks_[number];
  if (volume && p->extended)
    return bad("拡張パーティションはボリュームではありません。");
  // An emptied extended partition may go; one that still holds logical partitions may not, because
  // their EBR chain lies inside it.
  if (p->extended)
    for (const auto &q : d.partitions)
      if (q.logical)
        return bad("拡張パーティションに論理ドライブがあるため、削除できません。");
  // Partitions of a known special kind (system, reserved, recovery, OEM) go only with
  // "override", as DiskPart protects them.
  const bool special = d.style == PartitionStyle::Gpt ? p->type_guid != kBasicDataType
                                                      : p->mbr_type == 0x27 || p->mbr_type == 0x12;
  if (special && !c.forced)
    return bad("保護されたパーティションは override を指定しないと削除できません。");
  // Comes after the override test and does not look at c.forced, so "override" does not lift it.
  auto system = runs_system(number, *p);
  if (!system)
    return service("マシンを読めません", system.error());
  if (*system)
    return failure(kExitServiceFailure, "実行中のシステムのパーティションは削除できません。");

  // Copied because both branches below remove the entry p points to.
  const PartitionState gone = *p;
  if (apply_) {
    // Declared outside the inner block so the lock lasts until delete_partition is done. It stays
    // empty for an extended partition, which has no volume to lock.
    std::optional<plat::storage::Volume> locked;
    if (!gone.extended) {
      auto vol = plat::storage::Volume::open_partition(number, gone.offset,
                                                       plat::storage::OpenOptions{.write = true});
      if (!vol)
        return service("ボリュームを開けません", vol.error());
      if (auto st = vol->lock(); !st)
        return service("ボリュームが使用中です", st.error());
      locked = std::move(*vol);
    }
    if (auto st = delete_partition(number, gone.number); !st)
      return service("パーティションを削除できません", st.error());
    out += volume ? "ボリュームを削除しました。\n" : "パーティションを削除しました。\n";
    locked.reset();
    // The letter is dropped before the reread, because disk() takes letters from volume_letters_
    // by offset.
    if (gone.letter) {
      used_letters_ &= ~(1u << (gone.letter - 'A'));
      volume_letters_.erase(gone.letter);
    }
    partition_.reset();
    auto reread = disk(number, true);
    if (!reread)
      return service("ディスクを読めません", reread.error());
    return {};
  }
  if (gone.letter) {
    used_letters_ &= ~(1u << (gone.letter - 'A'));
    volume_letters_.erase(gone.letter);
  }
  // With logical partitions 5, 6 and 7, deleting 5 leaves the old 6 and 7 as 5 and 6, so a later
  // "select partition 5" in the script is checked as the real run will see it.
  std::erase_if(d.partitions, [&](const PartitionState &q) { return q.offset == gone.offset; });
  // The table numbers logical partitions in chain order, so the later ones move down.
  if (gone.logical)
    for (auto &q : d.partitions)
      if (q.logical && q.number > gone.number)
        --q.number;
  partition_.reset();
  return {};
}

Outcome Session::active(const Command &, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションが選択されていません。");
  const int number = *disk_;
  DiskState &d = disks_[number];
  if (d.style != PartitionStyle::Mbr)
    return bad("選択されたディスクは MBR ディスクではありません。");
  if (p->extended || p->logical)
    return bad("論理ドライブと拡張パーティションはアクティブにできません。");
  if (apply_) {
    if (auto st = set_active(number, p->number); !st)
      return service("パーティションをアクティブにできません", st.error());
    out += "パーティションをアクティブとしてマークしました。\n";
  }
  // Marks one partition and clears the others, since an MBR disk has a single active one.
  // runs_system reads this flag, so a later delete in the checking run sees the new choice.
  for (auto &q : d.partitions)
    q.active = !q.logical && !q.extended && q.offset == p->offset;
  return {};
}

Outcome Session::format(const Command &, std::string &out) {
  PartitionState *p = selected_partition();
  if (!p)
    return bad("パーティションまたはボリュームが選択されていません。");
  const int number = *disk_;
  const DiskState &d = disks_[number];
  if (p->extended || (d.style == PartitionStyle::Gpt && p->type_guid == kMsrType))
    return bad("このパーティションはフォーマットできません。");
  auto system = runs_system(number, *p);
  if (!system)
    return service("マシンを読めません", system.error());
  if (*system)
    return failure(kExitServiceFailure, "実行中のシステムのボリュームはフォーマットできません。");
  auto machine = plat::current_machine();
  if (!machine)
    return service("マシンを読めません", machine.error());
  const bool removable = (*machine)->disks[static_cast<size_t>(number)].removable;
  const FormatPlan plan = recommended_format(removable, p->length);
  // Looked for in both runs, so a missing tool is reported before the real run starts.
  if (find_program(plan.program).empty())
    return failure(kExitServiceFailure, std::string(plan.program) + " is not installed");
  if (!apply_) {
    // Later commands are judged by the expected result: after an NTFS plan extend accepts the file
    // system, after a FAT plan it refuses.
    p->fs = plan.expected;
    return {};
  }
  // Copied because the rereads below replace the entry p points to.
  const PartitionState target = *p;
  {
    auto vol = plat::storage::Volume::open_partition(number, target.offset,
                                                     plat::storage::OpenOptions{.write = true});
    if (!vol)
      return service("ボリュームを開けません", vol.error());
    if (auto st = vol->lock(); !st)
      return service("ボリュームが使用中です", st.error());
    // Attached after the lock and, like the volume, closed at the end of this block, before the
    // disk is read again.
    auto dev = plat::fs::RangeDevice::attach(number, target.offset, target.length);
    if (!dev)
      return service("ボリュームを開けません", dev.error());
    auto st = run_program(plan.program, format_arguments(plan, dev->path(), d.sector_size,
                                                         target.offset / d.sector_size));
    if (!st)
      return service("フォーマットできません", st.error());
  }
  auto reread = disk(number, true);
  if (!reread)
    return service("ディスクを読めません", reread.error());
  // The file system is probed, not assumed, because mkfs.fat chooses by size. A small stick that
  // came out as FAT12 gets type 0x01, not 0x0C.
  FileSystem made = FileSystem::None;
  for (const auto &q : (*reread)->partitions)
    if (q.offset == target.offset)
      made = q.fs;
  // d refers to the map entry that the reread has refilled, so it is still valid here. A GPT
  // partition keeps its type GUID.
  if (d.style == PartitionStyle::Mbr) {
    auto type = mbr_type_for(made);
    if (type && *type != target.mbr_type) {
      if (auto st = set_mbr_type(number, target.number, *type); !st)
        return service("パーティションの種類を設定できません", st.error());
      if (auto again = disk(number, true); !again)
        return service("ディスクを読めません", again.error());
    }
  }
  out += fmt("ボリュームを %s でフォーマットしました。\n",
             std::string(plat::storage::file_system_name(made)).c_str());
  return {};
}

} // namespace diskpart
