// The letter table (automount, machine.json, kept changes) and the queries by drive letter.
#include "platform/letters.h"
#include "platform/bytes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <blkid/blkid.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/guid.h"
#include "platform/machine.h"
#include "platform/regular_file.h"

namespace plat::letters {

namespace {

using plat::le16;
using plat::le32;
using plat::le64;
using plat::put_le32;

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using storage::FileSystem;
using storage::PartitionStyle;

// GPT partition types and attributes that decide automount.
const Guid kBasicDataType = *parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
// Automount passes such a partition over because it asks for kBasicDataType; assign_letter() needs
// this type to refuse an explicit letter as well.
const Guid kMsrType = *parse_guid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
// Either of these two attribute bits is enough to keep automount from lettering a basic data
// partition; compute() tests them together.
constexpr uint64_t kGptHidden = 1ull << 62;
constexpr uint64_t kGptNoDriveLetter = 1ull << 63;

// One letter decision kept in letters.json.
struct Kept {
  // A partition's entry holds an index into Machine::disks. A share keeps -1, so it cannot match a
  // partition.
  int disk = -1;
  uint64_t offset = 0;
  std::string id;  // GPT unique GUID, or "MBR:" and the disk signature
  char letter = 0; // 0: the volume is kept without a letter
  // True for a letter that step 5 of compute() handed out. Such an entry ranks below
  // machine.json's letters and is dropped when its letter is lost; an explicit choice (false)
  // ranks above them and stays.
  bool automatic = false;
  // A mapped network share (disk -1): its name and the host folder where it is mounted.
  std::string remote;
  stdfs::path folder;
};

// Plain ASCII ranges, independent of the locale, so a result minus 'A' is within 0..25 and can
// index the letter array or shift a mask bit.
std::optional<char> upper_letter(char c) {
  if (c >= 'a' && c <= 'z')
    return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z')
    return c;
  return std::nullopt;
}

// On a GPT disk the string names one partition. On an MBR disk it names only the disk, so all its
// partitions share it and matches() needs the offset too. The signature is padded to eight digits:
// 0xABC gives "MBR:00000ABC", 12 characters, which fits buf with its terminator.
std::string identity_of(const VolumeEntry &v) {
  if (v.style == PartitionStyle::Gpt)
    return format_guid(v.partition.unique_guid);
  char buf[16];
  std::snprintf(buf, sizeof buf, "MBR:%08X", v.mbr_signature);
  return buf;
}

// All three must agree: a different disk that turns up at the same index, with a partition at the
// same offset, does not inherit the old one's letter, because its identity differs.
bool matches(const Kept &k, const VolumeEntry &v) {
  return v.kind == VolumeEntry::Kind::Partition && k.disk == v.disk &&
         k.offset == v.partition.offset && k.id == identity_of(v);
}

// The type bytes that automount accepts on an MBR disk. Other types get no automatic letter, but
// assign_letter() does not look at the type byte and can still give them one.
bool mbr_type_mounted(uint8_t type) {
  switch (type) {
  case 0x01:
  case 0x04:
  case 0x06:
  case 0x07:
  case 0x0B:
  case 0x0C:
  case 0x0E:
    return true;
  default:
    return false;
  }
}

// BitLocker counts as recognised, so such a volume can get an automatic letter even though
// disk_space() then answers kUnrecognizedMedia for it.
bool recognised(FileSystem fs) { return fs != FileSystem::None; }

// The flock that serialises the letter table among processes. Released when destroyed.
class TableLock {
public:
  // Blocks until the lock is granted. An flock belongs to the open file description, and this
  // opens a new one at each call, so threads of one process exclude each other too. It also means
  // that a function holding the lock must not call current_table(), or anything built on it such
  // as volumes(): it would wait for itself.
  static Result<TableLock> take(const Machine &m) {
    stdfs::path p = m.run_dir() / "letters.lock";
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return fail_errno(p.string());
    // A signal can interrupt the wait; only a real error ends the loop.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        return fail_errno(p.string());
      }
    }
    TableLock l;
    l.fd_ = fd;
    return l;
  }
  // The source is left with -1, so its destructor closes nothing and the lock stays with the new
  // object.
  TableLock(TableLock &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  TableLock &operator=(TableLock &&) = delete;
  // Closing the descriptor releases the flock. The lock file itself stays: if it were deleted, one
  // process could hold the lock on the old inode while another locks a new one.
  ~TableLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }

private:
  TableLock() = default;
  int fd_ = -1;
};

stdfs::path kept_file(const Machine &m) { return m.root / "letters.json"; }

// A damaged file (only a crash of the storage could make one: it is replaced atomically) is
// read as far as its entries make sense.
std::vector<Kept> load_kept(const Machine &m) {
  // A missing or unreadable file is an empty table, not an error. Entries are checked one by one,
  // so a bad one is skipped and the rest still count.
  std::vector<Kept> out;
  auto text = read_regular_file(kept_file(m));
  if (!text)
    return out;
  // With exceptions turned off, broken text gives a discarded value, which fails the is_object()
  // test below.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("volumes") || !j["volumes"].is_array())
    return out;
  for (const auto &e : j["volumes"]) {
    // The "network" key alone tells a share from a partition. The entry is const, and operator[]
    // on a const json needs the key to exist, so contains() comes before each access.
    if (e.is_object() && e.contains("network")) {
      if (!e["network"].is_string() || !e.contains("folder") || !e["folder"].is_string() ||
          !e.contains("letter") || !e["letter"].is_string())
        continue;
      const std::string l = e["letter"].get<std::string>();
      auto up = l.size() == 1 ? upper_letter(l[0]) : std::nullopt;
      Kept k;
      k.remote = e["network"].get<std::string>();
      k.folder = e["folder"].get<std::string>();
      // A share without a letter, a name or an absolute folder could not be served, so the entry
      // is dropped.
      if (!up || k.remote.empty() || !k.folder.is_absolute())
        continue;
      k.letter = *up;
      out.push_back(std::move(k));
      continue;
    }
    // The offset must have parsed as an unsigned number; a negative one would otherwise turn into
    // a huge offset.
    if (!e.is_object() || !e.contains("disk") || !e["disk"].is_number_integer() ||
        !e.contains("offset") || !e["offset"].is_number_unsigned() || !e.contains("id") ||
        !e["id"].is_string())
      continue;
    Kept k;
    k.disk = e["disk"].get<int>();
    k.offset = e["offset"].get<uint64_t>();
    k.id = e["id"].get<std::string>();
    // A null or absent letter leaves 0, the decision to keep the volume without one. A string that
    // is not a single letter drops the entry instead, so damage is not mistaken for that decision.
    if (e.contains("letter") && e["letter"].is_string()) {
      std::string l = e["letter"].get<std::string>();
      auto up = l.size() == 1 ? upper_letter(l[0]) : std::nullopt;
      if (!up)
        continue;
      k.letter = *up;
    }
    k.automatic = e.value("automatic", false);
    out.push_back(std::move(k));
  }
  return out;
}

// Replaces the file as a whole: the text goes to a temporary file, is flushed to the storage, and
// is then renamed over the old one. A reader finds either the old table or the new one. The flush
// comes before the rename, so that after a crash the final name does not point at unwritten data.
Status save_kept(const Machine &m, const std::vector<Kept> &kept) {
  json arr = json::array();
  for (const Kept &k : kept) {
    if (!k.remote.empty()) {
      arr.push_back({{"letter", std::string(1, k.letter)},
                     {"network", k.remote},
                     {"folder", k.folder.string()}});
      continue;
    }
    json e = {{"disk", k.disk}, {"offset", k.offset}, {"id", k.id}};
    // The letterless decision is written as an explicit null, which load_kept() reads back as 0.
    e["letter"] = k.letter ? json(std::string(1, k.letter)) : json(nullptr);
    if (k.automatic)
      e["automatic"] = true;
    arr.push_back(std::move(e));
  }
  std::string text = json{{"volumes", arr}}.dump(2) + "\n";
  stdfs::path target = kept_file(m);
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  stdfs::path tmp = target;
  // The temporary file lies beside the target because rename() works only within one file system;
  // the process id keeps the names of two processes apart.
  tmp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return fail_errno(tmp.string());
  size_t done = 0;
  // write() may take only part of the text, so the loop goes on from what is done and repeats a
  // call that a signal interrupted.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // The error is taken from errno first, since close() and unlink() may overwrite it.
      Error e = fail_errno(tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error e = fail_errno(tmp.string());
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = fail_errno(target.string());
    ::unlink(tmp.c_str());
    return e;
  }
  // Flushing the directory makes the rename itself durable. It is a best effort: the new table is
  // already in place, so a failure here is not reported.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The letter table as it stands, worked out under the table lock.
struct Table {
  // Partitions come first, then the machine's folders, the recorders and the shares. compute()
  // relies on this order to address partitions by index.
  std::vector<VolumeEntry> volumes;
  std::vector<Kept> kept;
  // Set when kept no longer equals what the file holds, so the caller knows it has to save.
  bool changed = false;
};

// Lists the volumes first, then hands out letters in order of rank; the first to claim a letter
// has it. With a machine folder on C, one partition kept at E and two more for automount, those
// two get D and F. The caller must hold the TableLock, and saving is its task too: this function
// writes nothing.
Table compute(const Machine &m) {
  Table t;
  // Separates a disk that could not be read this time from one whose partition is really gone;
  // only the latter may cost an entry its place in the table.
  std::vector<bool> readable(m.disks.size(), false);
  for (size_t d = 0; d < m.disks.size(); ++d) {
    auto disk = storage::Disk::open(static_cast<int>(d));
    if (!disk)
      continue;
    auto layout = disk->layout();
    if (!layout)
      continue;
    readable[d] = true;
    for (const auto &p : layout->partitions) {
      // An extended partition is only a container for logical ones and has no volume of its own.
      if (p.extended || p.length == 0)
        continue;
      VolumeEntry v;
      v.kind = VolumeEntry::Kind::Partition;
      v.disk = static_cast<int>(d);
      v.style = layout->style;
      v.mbr_signature = layout->mbr_signature;
      v.partition = p;
      v.removable = disk->spec().removable;
      // A failed probe counts as no file system: the volume is still listed, but automount leaves
      // it without a letter.
      auto fs = storage::probe_file_system(*disk, p.offset);
      v.file_system = fs ? *fs : FileSystem::None;
      if (layout->style == PartitionStyle::Mbr)
        v.automount = mbr_type_mounted(p.mbr_type) && recognised(v.file_system);
      else
        v.automount = p.type_guid == kBasicDataType &&
                      (p.attributes & (kGptHidden | kGptNoDriveLetter)) == 0 &&
                      recognised(v.file_system);
      t.volumes.push_back(std::move(v));
    }
  }
  // Entries appended from here on are not partitions, so the loops over partitions stop at this
  // count.
  const size_t partition_count = t.volumes.size();

  std::array<bool, 26> used{};
  // Claims a letter and answers whether the claim succeeded. A letter of 0, one outside A to Z and
  // one already claimed are all refused.
  auto take = [&](char l) {
    if (l < 'A' || l > 'Z' || used[static_cast<size_t>(l - 'A')])
      return false;
    used[static_cast<size_t>(l - 'A')] = true;
    return true;
  };

  // 1. Folders and recorders: fixed by the machine.
  for (const VolumeSpec &vs : m.volumes) {
    // Entries that name a disk fix a partition's letter and wait for step 3.
    if (vs.disk)
      continue;
    VolumeEntry v;
    v.kind = VolumeEntry::Kind::Folder;
    v.folder = vs.folder;
    // If an earlier entry has the letter, the folder stays in the list without one.
    if (take(vs.letter))
      v.letter = vs.letter;
    t.volumes.push_back(std::move(v));
  }
  for (size_t i = 0; i < m.recorders.size(); ++i) {
    VolumeEntry v;
    v.kind = VolumeEntry::Kind::Recorder;
    v.recorder = static_cast<int>(i);
    if (m.recorders[i].letter && take(m.recorders[i].letter))
      v.letter = m.recorders[i].letter;
    t.volumes.push_back(std::move(v));
  }

  // decided[i] means that the letter question of partition i is settled, which includes being
  // settled as "no letter"; later steps leave it alone.
  std::vector<bool> decided(partition_count, false);
  t.kept = load_kept(m);

  // Mapped network shares: folders too, after the machine's own; a letter the machine has
  // taken since is not given.
  for (const Kept &k : t.kept) {
    if (k.remote.empty())
      continue;
    VolumeEntry v;
    v.kind = VolumeEntry::Kind::Folder;
    v.folder = k.folder;
    v.remote = k.remote;
    if (take(k.letter))
      v.letter = k.letter;
    t.volumes.push_back(std::move(v));
  }

  // Kept entries of partitions that are gone leave; so do automatic letters that lost their
  // letter to a source of higher rank (the volume gets a new one below).
  auto live = [&](const Kept &k) {
    if (!k.remote.empty())
      return true; // kept until the share is disconnected
    // A disk number beyond the machine's list means that the disk was taken out, so the entry
    // goes.
    if (k.disk < 0 || static_cast<size_t>(k.disk) >= m.disks.size())
      return false;
    if (!readable[static_cast<size_t>(k.disk)])
      return true; // cannot tell now; keep it
    for (size_t i = 0; i < partition_count; ++i)
      if (matches(k, t.volumes[i]))
        return true;
    return false;
  };
  size_t before = t.kept.size();
  std::erase_if(t.kept, [&](const Kept &k) { return !live(k); });
  // Entries were only removed, so comparing the sizes is enough to notice a change.
  t.changed = t.kept.size() != before;

  // 2. The suite's own changes.
  for (const Kept &k : t.kept) {
    if (k.automatic)
      continue;
    for (size_t i = 0; i < partition_count; ++i) {
      if (decided[i] || !matches(k, t.volumes[i]))
        continue;
      // Settling the volume without a letter keeps steps 3 to 5 from giving it one again. When a
      // kept letter is taken instead, the volume stays undecided and may get another below, while
      // the entry remains and applies again once its letter is free.
      if (k.letter == 0) {
        decided[i] = true;
      } else if (take(k.letter)) {
        t.volumes[i].letter = k.letter;
        decided[i] = true;
      }
    }
  }
  // 3. Letters machine.json fixes for partitions.
  for (const VolumeSpec &vs : m.volumes) {
    if (!vs.disk)
      continue;
    for (size_t i = 0; i < partition_count; ++i) {
      VolumeEntry &v = t.volumes[i];
      if (decided[i] || v.disk != *vs.disk || v.partition.number != vs.partition)
        continue;
      // If the letter is already taken, the partition stays undecided and falls through to the
      // automatic steps.
      if (take(vs.letter)) {
        v.letter = vs.letter;
        decided[i] = true;
      }
    }
  }
  // 4. Letters automount gave earlier.
  std::vector<bool> stale_auto(t.kept.size(), false);
  for (size_t k = 0; k < t.kept.size(); ++k) {
    const Kept &kept = t.kept[k];
    if (!kept.automatic)
      continue;
    bool applied = false;
    for (size_t i = 0; i < partition_count; ++i) {
      if (decided[i] || !matches(kept, t.volumes[i]))
        continue;
      if (take(kept.letter)) {
        t.volumes[i].letter = kept.letter;
        decided[i] = true;
        applied = true;
      }
    }
    // An automatic entry goes stale when its partition is there but could not use it, because the
    // letter was taken or an earlier step settled the partition. If a machine folder now sits on
    // E, a partition that had E loses the entry here and gets a fresh letter in step 5. Entries of
    // an unreadable disk wait.
    if (!applied && live(kept) && readable[static_cast<size_t>(kept.disk)])
      stale_auto[k] = true;
  }
  // Walks backwards so that an erase does not shift the indexes still to be visited, which
  // stale_auto shares with t.kept.
  for (size_t k = t.kept.size(); k-- > 0;)
    if (stale_auto[k]) {
      t.kept.erase(t.kept.begin() + static_cast<std::ptrdiff_t>(k));
      t.changed = true;
    }
  // 5. Automount for the rest, kept from now on.
  for (size_t i = 0; i < partition_count; ++i) {
    VolumeEntry &v = t.volumes[i];
    if (decided[i] || !v.automount)
      continue;
    // A and B are not handed out automatically. When C to Z are all in use, the volume stays
    // without a letter and nothing is kept for it.
    for (char l = 'C'; l <= 'Z'; ++l)
      if (take(l)) {
        v.letter = l;
        // Recording the choice makes it stick: the next run finds it in step 4, so the letter does
        // not move when another volume before this one comes or goes.
        t.kept.push_back(Kept{v.disk, v.partition.offset, identity_of(v), l, true, {}, {}});
        t.changed = true;
        break;
      }
  }
  return t;
}

// Works the table out under its lock and keeps new automatic letters.
Result<Table> current_table() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  // Computing and saving happen under the same lock, so two processes cannot give one letter to
  // different partitions from the same old table.
  Table t = compute(m);
  if (t.changed)
    (void)save_kept(m, t.kept); // a read-only machine still answers; it just keeps nothing
  return t;
}

// The comparison is exact, so the letter must be upper case already; callers pass it through
// checked_letter() first.
Result<VolumeEntry> find_letter(const Table &t, char letter) {
  for (const auto &v : t.volumes)
    if (v.letter == letter)
      return v;
  return fail(kFileNotFound, std::string(1, letter) + ": no volume has this drive letter");
}

Result<char> checked_letter(char letter) {
  auto up = upper_letter(letter);
  if (!up)
    return fail(kInvalidParameter, std::string("'") + letter + "' is not a drive letter");
  return *up;
}

// LABEL of a file system at a byte range of an open file, by libblkid.
std::string probe_label(int fd, uint64_t offset, uint64_t length) {
  std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> pr(blkid_new_probe(),
                                                                      &blkid_free_probe);
  if (!pr || blkid_probe_set_device(pr.get(), fd, static_cast<blkid_loff_t>(offset),
                                    static_cast<blkid_loff_t>(length)) != 0)
    return {};
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
  // Only 0 means one clear result. Nothing found, conflicting signatures and an error all end as
  // an empty label, which callers do not treat as a failure.
  if (blkid_do_safeprobe(pr.get()) != 0)
    return {};
  const char *data = nullptr;
  size_t len = 0;
  if (blkid_probe_lookup_value(pr.get(), "LABEL", &data, &len) != 0 || !data)
    return {};
  // The length may count a terminating zero, so the text is cut at the first one.
  return std::string(data, strnlen(data, len));
}

std::string probe_type(int fd, uint64_t length) {
  std::unique_ptr<blkid_struct_probe, decltype(&blkid_free_probe)> pr(blkid_new_probe(),
                                                                      &blkid_free_probe);
  if (!pr || blkid_probe_set_device(pr.get(), fd, 0, static_cast<blkid_loff_t>(length)) != 0)
    return {};
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_TYPE);
  if (blkid_do_safeprobe(pr.get()) != 0)
    return {};
  const char *data = nullptr;
  if (blkid_probe_lookup_value(pr.get(), "TYPE", &data, nullptr) != 0 || !data)
    return {};
  return data;
}

// statvfs counts blocks in units of f_frsize: 1000 blocks of 4096 bytes are 4,096,000 bytes.
// f_bavail leaves out the blocks reserved for privileged users, so available can be less than
// free.
Result<Space> space_of_folder(const stdfs::path &p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0)
    return fail_errno(p.string());
  Space s;
  s.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  s.free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  s.available_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return s;
}

// With the error code a failing look-up answers false instead of throwing, so system_drive()
// simply tries its next candidate.
bool holds_system32(char letter) {
  auto p = fs::host_path(std::string(1, letter) + ":\\Windows\\System32");
  std::error_code ec;
  return p && stdfs::is_directory(*p, ec);
}

} // namespace

Result<std::vector<VolumeEntry>> volumes() {
  auto t = current_table();
  if (!t)
    return t.error();
  return std::move(t->volumes);
}

Result<VolumeEntry> volume_of_letter(char letter) {
  auto l = checked_letter(letter);
  if (!l)
    return l.error();
  auto t = current_table();
  if (!t)
    return t.error();
  return find_letter(*t, *l);
}

// Searches by the exact start offset and ignores letters, so it also finds a partition that has
// none.
Result<VolumeEntry> volume_at(int disk, uint64_t offset) {
  auto t = current_table();
  if (!t)
    return t.error();
  for (const auto &v : t->volumes)
    if (v.kind == VolumeEntry::Kind::Partition && v.disk == disk && v.partition.offset == offset)
      return v;
  return fail(kFileNotFound, "no partition starts at byte " + std::to_string(offset) + " of disk " +
                                 std::to_string(disk));
}

// Bit 0 stands for A: letters C and E give 0x14. The answer 0 can mean no letters or a failed
// table, and the last error tells the two apart.
uint32_t logical_drives() {
  auto t = current_table();
  if (!t)
    return 0;
  uint32_t mask = 0;
  for (const auto &v : t->volumes)
    if (v.letter)
      mask |= 1u << (v.letter - 'A');
  // Clears an older error, so that next_free_letter() does not take an empty mask for a failure.
  set_last_error(kSuccess);
  return mask;
}

std::string logical_drive_letters() {
  uint32_t mask = logical_drives();
  std::string out;
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i))
      out += static_cast<char>('A' + i);
  return out;
}

// An invalid letter, an unused one and a table that cannot be read all answer NoRootDir.
DriveType drive_type(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return DriveType::NoRootDir;
  switch (v->kind) {
  case VolumeEntry::Kind::Partition:
    return v->removable ? DriveType::Removable : DriveType::Fixed;
  case VolumeEntry::Kind::Folder:
    return v->remote.empty() ? DriveType::Fixed : DriveType::Remote;
  case VolumeEntry::Kind::Recorder:
    return DriveType::CdRom;
  }
  return DriveType::Unknown;
}

Result<std::vector<storage::Extent>> disk_extents(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return v.error();
  if (v->kind != VolumeEntry::Kind::Partition)
    return fail(kInvalidFunction, std::string(1, v->letter) + ": has no extent on a disk");
  return std::vector<storage::Extent>{
      storage::Extent{v->disk, v->partition.offset, v->partition.length}};
}

// A partition is described from its raw sectors, without its being mounted; a recorder from its
// image file; a folder gets fixed values.
Result<VolumeInformation> volume_information(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return v.error();
  VolumeInformation info;
  switch (v->kind) {
  case VolumeEntry::Kind::Folder:
    info.file_system = "NTFS";
    // The letter's code fills the low bits, so the number is stable and differs between folders: D
    // (0x44) gives 0x464F0044.
    info.serial = 0x464F0000u | static_cast<uint32_t>(v->letter);
    return info;
  case VolumeEntry::Kind::Recorder: {
    auto machine = current_machine();
    if (!machine)
      return machine.error();
    const RecorderSpec &r = (*machine)->recorders[static_cast<size_t>(v->recorder)];
    if (!r.medium)
      return fail(kNotReady, std::string(1, v->letter) + ": no disc in the drive");
    int fd = ::open(r.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail_errno(r.image.string());
    struct stat st {};
    ::fstat(fd, &st);
    std::string type = probe_type(fd, static_cast<uint64_t>(st.st_size));
    info.label = probe_label(fd, 0, static_cast<uint64_t>(st.st_size));
    ::close(fd);
    if (type == "udf")
      info.file_system = "UDF";
    else if (type == "iso9660")
      info.file_system = "CDFS";
    else
      return fail(kUnrecognizedMedia,
                  std::string(1, v->letter) + ": the disc holds no file system");
    return info;
  }
  case VolumeEntry::Kind::Partition:
    break;
  }
  auto disk = storage::Disk::open(v->disk);
  if (!disk)
    return disk.error();
  // The buffer is one sector of this disk, whose size can differ from 512 bytes.
  std::vector<uint8_t> boot(disk->sector_size());
  if (auto st = disk->read(v->partition.offset, boot); !st)
    return st.error();
  FileSystem fs = storage::boot_sector_file_system(boot);
  if (storage::file_system_name(fs).empty())
    return fail(kUnrecognizedMedia,
                std::string(1, v->letter) + ": the volume holds no file system Windows reads");
  info.file_system = std::string(storage::file_system_name(fs));
  info.serial = storage::boot_sector_serial(boot, fs);
  // The probe is bounded to the partition's own range, so it cannot pick up a neighbour's label. A
  // volume without a label gives an empty string.
  info.label = probe_label(disk->fd(), v->partition.offset, v->partition.length);
  return info;
}

// Folders ask statvfs and a recorder reports its image's size. For a partition the file system
// decides: FAT is counted through storage::Volume, and the others combine the boot sector's total
// with the mounted file system's free space.
Result<Space> disk_space(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return v.error();
  switch (v->kind) {
  case VolumeEntry::Kind::Folder:
    return space_of_folder(v->folder);
  case VolumeEntry::Kind::Recorder: {
    auto machine = current_machine();
    if (!machine)
      return machine.error();
    const RecorderSpec &r = (*machine)->recorders[static_cast<size_t>(v->recorder)];
    if (!r.medium)
      return fail(kNotReady, std::string(1, v->letter) + ": no disc in the drive");
    std::error_code ec;
    uint64_t size = stdfs::file_size(r.image, ec);
    if (ec)
      return fail(kNotReady, r.image.string() + ": " + ec.message());
    // The whole image counts as used, so nothing is free.
    return Space{size, 0, 0};
  }
  case VolumeEntry::Kind::Partition:
    break;
  }
  switch (v->file_system) {
  case FileSystem::Fat12:
  case FileSystem::Fat16:
  case FileSystem::Fat32: {
    auto vol = storage::Volume::open_partition(v->disk, v->partition.offset);
    if (!vol)
      return vol.error();
    auto fat = vol->fat_space();
    if (!fat)
      return fat.error();
    // FAT has no reserve for privileged users, so free and available are the same number.
    return Space{fat->total_bytes, fat->free_bytes, fat->free_bytes};
  }
  case FileSystem::None:
  case FileSystem::BitLocker:
    return fail(kUnrecognizedMedia,
                std::string(1, v->letter) + ": the volume holds no file system Windows reads");
  default:
    break;
  }
  // The total is the file system's clusters, as Windows counts it (not the partition, which
  // FUSE drivers may report); free bytes come from the mounted file system.
  auto disk = storage::Disk::open(v->disk);
  if (!disk)
    return disk.error();
  std::vector<uint8_t> boot(disk->sector_size());
  if (auto st = disk->read(v->partition.offset, boot); !st)
    return st.error();
  auto root = fs::root_of(v->letter);
  if (!root)
    return root.error();
  auto space = space_of_folder(*root);
  if (!space)
    return space;
  // Stays 0 for a file system other than exFAT or NTFS, or when the boot sector's fields are zero;
  // the total from statvfs is then kept.
  uint64_t total = 0;
  if (v->file_system == FileSystem::ExFat) {
    // exFAT stores two exponents, for bytes per sector and sectors per cluster, and their sum
    // gives the cluster size: 9 + 3 = 12 means 4096 bytes. The mask keeps the shift below 64
    // whatever the sector holds.
    uint64_t cluster = 1ull << ((boot[0x6C] + boot[0x6D]) & 63);
    total = le32(boot.data() + 0x5C) * cluster;
  } else if (v->file_system == FileSystem::Ntfs) {
    uint64_t bps = le16(boot.data() + 0x0B);
    // Up to 0x80 the byte is the number of sectors per cluster; above that it is a negative
    // exponent. 0xF8 is 248, so the shift is 256 - 248 = 8 and a cluster has 256 sectors.
    uint64_t spc = boot[0x0D] <= 0x80 ? boot[0x0D] : 1ull << ((256 - boot[0x0D]) & 63);
    // Dividing and multiplying again rounds down to whole clusters: 15 sectors of 512 bytes are
    // 7680 bytes, which with 8 sectors per cluster leaves 4096. The test also prevents a division
    // by zero.
    if (bps && spc)
      total = le64(boot.data() + 0x28) * bps / (bps * spc) * (bps * spc);
  }
  if (total) {
    space->total_bytes = total;
    // The driver may count over a larger area than this total, so both numbers are capped and free
    // space cannot exceed the size.
    space->free_bytes = std::min(space->free_bytes, total);
    space->available_bytes = std::min(space->available_bytes, total);
  }
  return space;
}

Result<bool> is_dirty(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return v.error();
  // Folders and recorders have no dirty flag to read, so they count as not dirty.
  if (v->kind != VolumeEntry::Kind::Partition)
    return false;
  auto vol = storage::Volume::open_partition(v->disk, v->partition.offset);
  if (!vol)
    return vol.error();
  return vol->is_dirty();
}

std::string volume_guid_path(const VolumeEntry &v) {
  Guid g;
  auto put32 = [&](size_t at, uint32_t x) { put_le32(g.bytes.data() + at, x); };
  switch (v.kind) {
  case VolumeEntry::Kind::Partition:
    if (v.style == PartitionStyle::Gpt) {
      g = v.partition.unique_guid;
    } else {
      // An MBR partition has no GUID, so one is built from the disk signature, the 64-bit offset
      // in two halves and a tag. With an offset of 0x100000 the halves are 0x00100000 and 0.
      // Partitions of one disk differ by the offset, and the path stays the same when the letter
      // changes.
      put32(0, v.mbr_signature);
      put32(4, static_cast<uint32_t>(v.partition.offset));
      put32(8, static_cast<uint32_t>(v.partition.offset >> 32));
      std::memcpy(g.bytes.data() + 12, "MBRV", 4);
    }
    break;
  case VolumeEntry::Kind::Folder:
    put32(0, static_cast<uint32_t>(v.letter));
    std::memcpy(g.bytes.data() + 12, "FLDR", 4);
    break;
  case VolumeEntry::Kind::Recorder:
    put32(0, static_cast<uint32_t>(v.recorder));
    std::memcpy(g.bytes.data() + 12, "CDRM", 4);
    break;
  }
  return "\\\\?\\Volume" + format_guid(g, false, true) + "\\";
}

Result<std::string> volume_guid_path(char letter) {
  auto v = volume_of_letter(letter);
  if (!v)
    return v.error();
  return volume_guid_path(*v);
}

// Machine folders are tried before partitions, and the lowest letter first within each group, so
// the answer does not depend on the list's order. A partition is a candidate only when it holds
// NTFS; if system_disk is set it must lie on that disk, otherwise pe must be off.
Result<char> system_drive() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto all = volumes();
  if (!all)
    return all.error();
  std::vector<char> folders, partitions;
  for (const auto &v : *all) {
    if (!v.letter)
      continue;
    if (v.kind == VolumeEntry::Kind::Folder && v.remote.empty()) // a share is never the system's
      folders.push_back(v.letter);
    // The host runs Linux: a Windows found on one of its disks is a disk's content (a copy's
    // source, most likely), never the running system, and is not even mounted to be looked at.
    else if (v.kind == VolumeEntry::Kind::Partition && v.file_system == FileSystem::Ntfs &&
             !m.is_host && (m.system_disk ? v.disk == *m.system_disk : !m.pe))
      partitions.push_back(v.letter);
  }
  std::sort(folders.begin(), folders.end());
  std::sort(partitions.begin(), partitions.end());
  for (char l : folders)
    if (holds_system32(l))
      return l;
  for (char l : partitions)
    if (holds_system32(l))
      return l;
  return fail(kFileNotFound, "no volume of the machine holds Windows\\System32");
}

Result<std::string> windows_folder() {
  auto drive = system_drive();
  if (!drive)
    return drive.error();
  auto p = fs::host_path(std::string(1, *drive) + ":\\Windows");
  if (!p)
    return p.error();
  // The name comes from the path that host_path() found, not from the literal above, so the
  // spelling is that path's.
  return std::string(1, *drive) + ":\\" + p->filename().string();
}

// The answer is a snapshot, as the table lock is released before it returns. To choose and claim
// in one step, call assign_letter() with letter 0, which picks under the lock.
Result<char> next_free_letter() {
  uint32_t mask = logical_drives();
  if (mask == 0 && last_error() != kSuccess)
    return fail(last_error(), "letter table");
  // Index 2 is C; A and B are not offered, as in automount.
  for (int i = 2; i < 26; ++i)
    if (!(mask & (1u << i)))
      return static_cast<char>('A' + i);
  return fail(kNotFound, "every drive letter is in use");
}

Result<char> assign_letter(int disk, uint64_t offset, char letter) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  if (letter) {
    auto l = checked_letter(letter);
    if (!l)
      return l.error();
    letter = *l;
  }
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  // Computed afresh under the lock, so the checks below and the save see the same table.
  Table t = compute(m);
  const VolumeEntry *target = nullptr;
  for (const auto &v : t.volumes)
    if (v.kind == VolumeEntry::Kind::Partition && v.disk == disk && v.partition.offset == offset)
      target = &v;
  if (!target)
    return fail(kFileNotFound, "no volume starts at byte " + std::to_string(offset) + " of disk " +
                                   std::to_string(disk));
  if (target->style == PartitionStyle::Gpt && target->partition.type_guid == kMsrType)
    return fail(kInvalidParameter, "a Microsoft reserved partition has no volume to letter");
  if (target->letter)
    return fail(kAlreadyExists,
                std::string("the volume has the drive letter ") + target->letter + " already");
  uint32_t used = 0;
  for (const auto &v : t.volumes)
    if (v.letter)
      used |= 1u << (v.letter - 'A');
  if (!letter) {
    for (char l = 'C'; l <= 'Z' && !letter; ++l)
      if (!(used & (1u << (l - 'A'))))
        letter = l;
    if (!letter)
      return fail(kNotFound, "every drive letter is in use");
  } else if (used & (1u << (letter - 'A'))) {
    return fail(kFileExists, std::string("the drive letter ") + letter + " is in use");
  }
  std::string id = identity_of(*target);
  // The old decision has to go first: step 2 applies the first matching entry, so a remaining "no
  // letter" would win over the new one.
  std::erase_if(t.kept, [&](const Kept &k) { return matches(k, *target); });
  t.kept.push_back(Kept{disk, offset, id, letter, false, {}, {}});
  if (auto st = save_kept(m, t.kept); !st)
    return st.error();
  return letter;
}

// Both calls below take the table lock themselves, so it must not be held here.
Status change_letter(char old_letter, char new_letter) {
  auto v = volume_of_letter(old_letter);
  if (!v)
    return v.error();
  if (v->kind != VolumeEntry::Kind::Partition)
    return fail(kInvalidParameter, std::string("letter ") + old_letter + " is not a partition's");
  // The removal must come first because assign_letter() refuses a volume that still has a letter.
  if (auto removed = remove_letter(old_letter); !removed)
    return removed.error();
  sleep_ms(1000);
  if (auto given = assign_letter(v->disk, v->partition.offset, new_letter); !given) {
    // The first error is saved, then the old letter is given back from v, which was read before
    // the removal. An invalid new letter ends here too. The result of the restore is ignored, so
    // the caller learns why the change failed.
    Error err = given.error();
    (void)assign_letter(v->disk, v->partition.offset, v->letter);
    return err;
  }
  sleep_ms(1000);
  return {};
}

Status remove_letter(char letter) {
  auto l = checked_letter(letter);
  if (!l)
    return l.error();
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  Table t = compute(m);
  auto v = find_letter(t, *l);
  if (!v) {
    // compute() may have given out or dropped automatic letters on the way; they are saved even
    // though the request itself fails.
    if (t.changed)
      (void)save_kept(m, t.kept);
    return v.error();
  }
  if (v->kind != VolumeEntry::Kind::Partition)
    return fail(kAccessDenied, std::string(1, *l) + ": the machine fixes this drive letter");
  // Entered before the unmount and held in this scope until the table is saved.
  auto gate = storage::VolumeGate::enter(v->disk, v->partition.offset);
  if (!gate)
    return gate.error();
  // When the unmount fails, the function ends before the table is touched and the volume keeps its
  // letter.
  if (auto st = fs::unmount_volume_gated(v->disk, v->partition.offset); !st)
    return st;
  std::erase_if(t.kept, [&](const Kept &k) { return matches(k, *v); });
  // A decision with letter 0 is recorded instead of just erasing the entry; otherwise automount
  // would letter the volume again at the next computation.
  t.kept.push_back(Kept{v->disk, v->partition.offset, identity_of(*v), 0, false, {}, {}});
  return save_kept(m, t.kept);
}

Status assign_network_letter(char letter, const std::string &remote,
                             const std::filesystem::path &folder) {
  auto l = checked_letter(letter);
  if (!l)
    return l.error();
  if (remote.empty() || !folder.is_absolute())
    return fail(kInvalidParameter, "a network drive needs a share name and an absolute folder");
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec))
    return fail(kPathNotFound, folder.string() + ": no folder to serve the network drive");
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  Table t = compute(m);
  // Looks at the letters really in use, whatever their source, so a share cannot displace a
  // partition, a recorder or a machine folder.
  for (const auto &v : t.volumes)
    if (v.letter == *l)
      return fail(kFileExists, std::string("the drive letter ") + *l + " is in use");
  // One letter names one share: an entry that did not get this letter goes.
  std::erase_if(t.kept, [&](const Kept &k) { return !k.remote.empty() && k.letter == *l; });
  Kept k;
  k.letter = *l;
  k.remote = remote;
  k.folder = folder;
  t.kept.push_back(std::move(k));
  return save_kept(m, t.kept);
}

Status remove_network_letter(char letter) {
  auto l = checked_letter(letter);
  if (!l)
    return l.error();
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  Table t = compute(m);
  auto v = find_letter(t, *l);
  if (!v)
    return v.error();
  // The machine's own folders have an empty remote and are refused like partitions and recorders;
  // a partition's letter is taken away with remove_letter().
  if (v->kind != VolumeEntry::Kind::Folder || v->remote.empty())
    return fail(kAccessDenied, std::string(1, *l) + ": is no network drive");
  std::erase_if(t.kept, [&](const Kept &k) { return !k.remote.empty() && k.letter == *l; });
  return save_kept(m, t.kept);
}

// Works on the kept entries alone and does not compute the table, so no disk is opened and the
// disk may already be gone. Both letters and "no letter" decisions of that disk number are
// dropped.
Status forget_disk(int disk) {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  const Machine &m = **machine;
  auto lock = TableLock::take(m);
  if (!lock)
    return lock.error();
  std::vector<Kept> kept = load_kept(m);
  size_t before = kept.size();
  std::erase_if(kept, [&](const Kept &k) { return k.disk == disk; });
  // Nothing was kept for this disk, so the file is not rewritten.
  if (kept.size() == before)
    return {};
  return save_kept(m, kept);
}

// Answers only the path, so it needs no lock; the file may not exist until a first decision is
// saved.
Result<std::filesystem::path> letters_file() {
  auto machine = current_machine();
  if (!machine)
    return machine.error();
  return kept_file(**machine);
}

} // namespace plat::letters
