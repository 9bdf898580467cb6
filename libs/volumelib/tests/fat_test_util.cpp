// Helpers of the FAT32 and exFAT tests: source volumes, guarded targets, fsck runs and the
// files of a volume as independent tools read them.
#include "fat_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "testing/disk_image.h"

namespace fattest {

namespace {

// Makes the volumes the FAT32 and exFAT tests start from and reads results back through mtools,
// fsck and a FUSE mount rather than the library under test. A source is built from common_tree()
// once per size and cluster size, then kept in a cache; the FAT32 one also gets a fragmented file.
// expected_files() and the readers produce the same kind of map, with slash-separated paths and
// "<dir>" for folders, so tests can compare them directly. make_target() and guards_intact() must
// agree on one guard pattern.
fixture::ToolOptions mtools_env() {
  fixture::ToolOptions opt;
  opt.env = {{"MTOOLS_SKIP_CHECK", "1"}, {"LC_ALL", "C.UTF-8"}};
  return opt;
}

std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sizes cover the edges of cluster rounding: empty, one byte, exactly 4096 and uneven lengths.
// The gap and keep files stand in alternating order so that deleting the gaps later leaves two
// separate 64 KiB holes. The names in "Many" need four or five 32-byte directory entries apiece,
// about 6 KB in total, so the folder outgrows even a 4 KiB cluster.
std::vector<fixture::TreeEntry> common_tree() {
  using fixture::file_entry;
  using fixture::folder_entry;
  using fixture::sized_file;
  std::vector<fixture::TreeEntry> tree = {
      sized_file("Windows\\System32\\ntoskrnl.exe", 3 << 20, 1),
      sized_file("Windows\\System32\\drivers\\disk.sys", 24 * 1024 + 17, 2),
      sized_file("Windows\\explorer.exe", 300 * 1024, 3),
      file_entry("Windows\\win.ini", "; for 16-bit app support\r\n[fonts]\r\n"),
      file_entry("Windows\\Logs\\empty.log", ""),
      folder_entry("Windows\\Temp"),
      sized_file("bootmgr", 400 * 1024 + 5, 4),
      sized_file("one byte.bin", 1, 7),
      sized_file("exactly 4096.bin", 4096, 8),
      sized_file("Users\\Public\\Documents\\A rather long file name that needs several directory "
                 "entries to hold it.txt",
                 1000, 6),
      file_entry("Deep\\L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8\\leaf.txt", "deep\n"),
      file_entry("Users\\日本語の名前.txt", "unicode\n"),
      sized_file("gap_a.bin", 64 * 1024, 30),
      sized_file("keep_b.bin", 64 * 1024, 31),
      sized_file("gap_c.bin", 64 * 1024, 32),
      sized_file("keep_d.bin", 64 * 1024, 33),
  };
  // A folder with enough long names to take several clusters.
  for (int i = 0; i < 40; ++i)
    tree.push_back(fixture::sized_file(
        "Many\\a long name number " + std::to_string(i) + " for the folder.dat", 700 + i, 100 + i));
  return tree;
}

FileMap expected_files(const std::vector<fixture::TreeEntry> &tree) {
  FileMap files;
  for (const auto &e : tree) {
    std::string p = fixture::slash_path(e.path);
    if (e.folder)
      files[p] = "<dir>";
    else
      files[p] = fixture::entry_bytes(e);
    // Adds the parents the tree only implies, since a volume listing shows them too:
    // "Deep/L1/L2/L3/L4/L5/L6/L7/L8/leaf.txt" adds nine folders, from
    // "Deep/L1/L2/L3/L4/L5/L6/L7/L8" up to "Deep". Folders shared by several files are simply set
    // again.
    for (size_t cut = p.rfind('/'); cut != std::string::npos && cut > 0; cut = p.rfind('/')) {
      p = p.substr(0, cut);
      files[p] = "<dir>";
    }
  }
  return files;
}

// Deletes the gap files and puts a large file in so that it fills both gaps and continues
// past the other files: three fragments.
std::string fragment_fat32(const fs::path &volume, FileMap &files) {
  // With 512-byte clusters the file needs 586 clusters and each gap offers 128, so 330 go after
  // the other files. With 4 KiB clusters it is 74 against 16 and 16, leaving 42.
  auto opt = mtools_env();
  auto del =
      fixture::run_tool({"mdel", "-i", volume.string(), "::/gap_a.bin", "::/gap_c.bin"}, opt);
  if (del.status != 0)
    return "mdel: " + del.output;
  // The map has to follow the volume, or the later comparison would expect files that are gone.
  files.erase("gap_a.bin");
  files.erase("gap_c.bin");
  // mtools allocates from the FSInfo hint: point it at the start so the gaps come first.
  uint8_t hint[4] = {2, 0, 0, 0};
  auto boot = read_bytes(volume, 0, 512);
  // The sector size is read from the boot sector, low byte first, because FSInfo is taken to start
  // one sector into the volume.
  uint64_t sector = boot[11] | (boot[12] << 8);
  int fd = ::open(volume.c_str(), O_WRONLY);
  bool put = fd >= 0 && ::pwrite(fd, hint, 4, static_cast<off_t>(sector + 492)) == 4;
  if (fd >= 0)
    ::close(fd);
  if (!put)
    return "cannot set the FSInfo hint";
  std::string big = fixture::pattern_bytes(300 * 1000, 40);
  fs::path staged = volume.string() + ".frag";
  std::ofstream(staged, std::ios::binary)
      .write(big.data(), static_cast<std::streamsize>(big.size()));
  auto copy = fixture::run_tool(
      {"mcopy", "-i", volume.string(), staged.string(), "::/fragmented.bin"}, opt);
  fs::remove(staged);
  if (copy.status != 0)
    return "mcopy: " + copy.output;
  files["fragmented.bin"] = big;
  auto fat = fixture::run_tool({"mshowfat", "-i", volume.string(), "::/fragmented.bin"}, opt);
  // "<a-b> <c-d> <e-f>": the file must really be in pieces.
  size_t pieces = 0;
  for (char c : fat.output)
    pieces += c == '<';
  // Tests of chain handling would prove little on a contiguous file, so a single piece makes the
  // source unusable instead of passing unnoticed.
  if (pieces < 2)
    return "the large file is in one piece: " + fat.output;
  return {};
}

// Returns the entry for (mib, cluster), making it on first request. References stay valid as the
// cache grows because map nodes do not move. The lock is held while the volume is made, so a
// second thread waits instead of formatting it again. A failed source stays cached with its reason
// and is not retried. The key does not name the file system, so each kind must pass its own map.
template <class Make>
const SourceVolume &cached(std::map<std::pair<uint64_t, uint32_t>, SourceVolume> &cache,
                           uint64_t mib, uint32_t cluster, Make make) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  auto key = std::make_pair(mib, cluster);
  auto it = cache.find(key);
  if (it != cache.end())
    return it->second;
  SourceVolume &v = cache[key];
  make(v);
  return v;
}

} // namespace

namespace {

// Formats and fills one source volume of the kind; empty when it was made.
void MakeSource(SourceVolume &v, fixture::FsKind kind, const std::string &name, uint64_t mib,
                uint32_t cluster, const char *label, uint32_t serial) {
  // Kind, size and cluster size all go into the folder name, so sources of different shapes never
  // share a folder.
  fs::path dir = fixture::fresh_dir("fatcopy_src_" + name + "_" + std::to_string(mib) + "_" +
                                    std::to_string(cluster));
  v.file = dir / ("source." + name);
  v.size = mib << 20;
  fixture::VolumeContent content;
  content.kind = kind;
  content.label = label;
  content.serial = serial;
  content.cluster_size = cluster;
  content.entries = common_tree();
  auto made = fixture::make_volume_file(v.file, v.size, 512, 2048, content);
  if (!made.ok()) {
    v.why_not = made.error().text();
    // Separates a machine that lacks the needed support, where tests can be skipped, from a real
    // failure to make the volume. In both cases why_not holds the reason and files stays empty.
    v.skip = made.error().code == plat::kNotSupported;
    return;
  }
  v.files = expected_files(content.entries);
}

} // namespace

const SourceVolume &fat32_source(uint64_t mib, uint32_t cluster) {
  static std::map<std::pair<uint64_t, uint32_t>, SourceVolume> cache;
  return cached(cache, mib, cluster, [&](SourceVolume &v) {
    MakeSource(v, fixture::FsKind::Fat32, "fat32", mib, cluster, "SRCVOL", 0x12345678);
    // Fragmenting needs a finished volume, and its own error text lands in the same why_not.
    if (v.why_not.empty())
      v.why_not = fragment_fat32(v.file, v.files);
  });
}

const SourceVolume &exfat_source(uint64_t mib, uint32_t cluster) {
  static std::map<std::pair<uint64_t, uint32_t>, SourceVolume> cache;
  return cached(cache, mib, cluster, [&](SourceVolume &v) {
    MakeSource(v, fixture::FsKind::Exfat, "exfat", mib, cluster, "SRCX", 0x87654321);
  });
}

// Lays out guard, target area and guard in a new file. The target area is not written and reads as
// zeros. Both guards take their bytes from the start of the same string, so guards_intact() can
// check either by its own index: 0xA5, 0xA2, 0xAB and so on. The values change from byte to byte,
// so a stray block of zeros or of one repeated value is noticed. A guard length of 0 is allowed.
plat::Status make_target(const fs::path &file, uint64_t before, uint64_t size, uint64_t after) {
  std::error_code ec;
  fs::remove(file, ec);
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0)
    return plat::fail_errno(file.string());
  bool ok = ::ftruncate(fd, static_cast<off_t>(before + size + after)) == 0;
  std::string guard(before > after ? before : after, '\0');
  for (size_t i = 0; i < guard.size(); ++i)
    guard[i] = static_cast<char>(0xA5 ^ (i * 7));
  ok = ok && ::pwrite(fd, guard.data(), before, 0) == static_cast<ssize_t>(before);
  ok = ok && ::pwrite(fd, guard.data(), after, static_cast<off_t>(before + size)) ==
                 static_cast<ssize_t>(after);
  ::close(fd);
  return ok ? plat::Status{} : plat::fail(plat::kWriteFault, file.string());
}

// Short reads are turned down before the bytes are indexed. The final size check catches a file
// that was extended past the second guard, which the byte comparison cannot see.
bool guards_intact(const fs::path &file, uint64_t before, uint64_t size, uint64_t after) {
  auto head = read_bytes(file, 0, before);
  auto tail = read_bytes(file, before + size, after);
  if (head.size() != before || tail.size() != after)
    return false;
  for (size_t i = 0; i < before; ++i)
    if (head[i] != static_cast<uint8_t>(0xA5 ^ (i * 7)))
      return false;
  for (size_t i = 0; i < after; ++i)
    if (tail[i] != static_cast<uint8_t>(0xA5 ^ (i * 7)))
      return false;
  return fs::file_size(file) == before + size + after;
}

plat::Status extract(const fs::path &file, uint64_t offset, uint64_t length, const fs::path &out) {
  return fixture::extract_partition(file, fixture::PlacedPartition{1, offset, length}, out);
}

// With -n the checker changes nothing, so the volume can still be compared afterwards. Status 0
// means no errors were found; the output is handed back either way for the failure message.
bool fsck_fat(const fs::path &volume, std::string *output) {
  auto run = fixture::run_tool({"fsck.fat", "-n", volume.string()});
  *output = run.output;
  return run.status == 0;
}

bool fsck_exfat(const fs::path &volume, std::string *output) {
  auto run = fixture::run_tool({"fsck.exfat", "-n", volume.string()});
  *output = run.output;
  return run.status == 0;
}

// Lists recursively with mdir and reads files with mtype; "@@" plus a byte offset lets mtools open
// a volume inside a larger image. Folders are listed with a trailing slash, so "::/Windows/Temp/"
// becomes the entry "Windows/Temp". A failed listing gives an empty map, and an unreadable file
// gets a marker, so both show up as differences from the expected tree.
FileMap fat_files(const fs::path &image, uint64_t offset) {
  FileMap files;
  auto opt = mtools_env();
  std::string at = image.string() + "@@" + std::to_string(offset);
  auto list = fixture::run_tool({"mdir", "-/", "-b", "-i", at, "::"}, opt);
  if (list.status != 0)
    return files;
  std::istringstream lines(list.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("::/", 0) != 0)
      continue;
    std::string path = line.substr(3);
    if (!path.empty() && path.back() == '/') {
      path.pop_back();
      files[path] = "<dir>";
      continue;
    }
    auto type = fixture::run_tool({"mtype", "-i", at, "::/" + path}, opt);
    files[path] = type.status == 0 ? type.output : "<unreadable>";
  }
  return files;
}

// Attaches the volume to a read-only loop device, mounts it through FUSE and walks the tree.
// kNotSupported means this machine cannot do the check; kInvalidData means the volume could not be
// mounted or walked, which counts against the volume.
plat::Result<FileMap> exfat_files(const fs::path &volume) {
  if (!fixture::fuse_available() || !fixture::loop_available())
    return plat::fail(plat::kNotSupported, "reading exFAT needs FUSE and a loop device");
  auto loop = fixture::run_tool({"losetup", "-r", "--show", "-f", volume.string()});
  if (loop.status != 0)
    return plat::fail(plat::kNotSupported, "no loop device: " + loop.output);
  std::string device = loop.output.substr(0, loop.output.find('\n'));
  fs::path mnt = volume.string() + ".mnt";
  fs::create_directories(mnt);
  auto mounted = fixture::run_tool({"mount.exfat-fuse", "-o", "ro", device, mnt.string()});
  FileMap files;
  // Errors from here on are collected rather than returned at once, so the loop device is detached
  // on every path.
  std::string failure;
  if (mounted.status == 0) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mnt, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      std::string rel = fs::relative(it->path(), mnt).string();
      files[rel] = it->is_directory() ? "<dir>" : slurp(it->path());
    }
    if (ec)
      failure = "walking the mount: " + ec.message();
    // The order matters: the mount uses the loop device, so it is undone before the device is
    // detached, and the mount folder can be removed only once nothing is mounted on it.
    fixture::run_tool({"fusermount", "-u", mnt.string()});
  } else {
    failure = "exfat-fuse: " + mounted.output;
  }
  fixture::run_tool({"losetup", "-d", device});
  std::error_code ec;
  fs::remove(mnt, ec);
  if (!failure.empty())
    return plat::fail(plat::kInvalidData, failure);
  return files;
}

std::string md5(const fs::path &file) {
  auto run = fixture::run_tool({"md5sum", file.string()});
  // md5sum prints the 32 hex digits first and the file name after them.
  return run.output.substr(0, 32);
}

// The result is shorter than asked when the file ends early and empty when it cannot be opened or
// read, so callers that need the full length must check size().
std::vector<uint8_t> read_bytes(const fs::path &file, uint64_t offset, size_t length) {
  std::vector<uint8_t> out(length);
  int fd = ::open(file.c_str(), O_RDONLY);
  ssize_t got = fd >= 0 ? ::pread(fd, out.data(), length, static_cast<off_t>(offset)) : -1;
  if (fd >= 0)
    ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

} // namespace fattest
