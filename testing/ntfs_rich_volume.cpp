// NTFS volumes with links, streams, DOS names, object ids, reparse points, compressed, sparse and
// fragmented files, filled through ntfs-3g; and the digest of a volume's tree through ntfs-3g.
#include "testing/ntfs_rich_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace fixture {

namespace {

// Builds NTFS volumes with many special features and turns a volume's tree into comparable text.
// make_rich_ntfs_file formats a plain file, mounts it through NtfsMount, writes the entries and
// the small or full set, and unmounts; make_rich_ntfs does this in a scratch file and copies the
// finished volume into a partition of an image. ntfs_tree_digest mounts a volume file read-only
// and gives one line per path. A volume being built must not be copied until Unmount has seen the
// ntfs-3g process exit. Streams and NTFS attributes are reached as extended attributes.
plat::Status Fail(const std::string &what) { return plat::fail(plat::kGenFailure, what); }

// A line of mountinfo holds the mount point as a field between spaces. The spaces put around the
// path keep /t/v from matching /t/v2, and the path is made absolute because the kernel lists it
// so.
bool IsMounted(const fs::path &point) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = " " + fs::absolute(point).lexically_normal().string() + " ";
  std::string line;
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos)
      return true;
  return false;
}

// An ntfs-3g mount served by a daemon of its own (no_detach), so its end is known: the volume
// file is written out when the daemon has exited.
class NtfsMount {
public:
  ~NtfsMount() { (void)Unmount(); }

  // Starts ntfs-3g as a child and waits up to about 30 seconds (3000 waits of 10 ms) for the mount
  // to be listed. On a timeout pid_ stays set, so the destructor still unmounts and reaps the
  // child.
  plat::Status Mount(const fs::path &volume, const fs::path &point, const std::string &options) {
    std::error_code ec;
    fs::create_directories(point, ec);
    point_ = point;
    const fs::path log = point.string() + ".log";
    const std::string tool = find_tool("ntfs-3g").string();
    if (tool.empty())
      return plat::fail(plat::kNotSupported, "ntfs-3g is not installed");
    const std::string opts = "no_detach," + options;
    // The strings are built before the fork, so the child only makes system calls. If execl fails
    // it leaves with _exit, which does not flush stream buffers copied from the parent.
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl(tool.c_str(), tool.c_str(), "-o", opts.c_str(), volume.c_str(), point.c_str(),
              static_cast<char *>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0)
      return plat::fail_errno("fork");
    for (int i = 0; i < 3000; ++i) {
      if (IsMounted(point))
        return {};
      int status = 0;
      // WNOHANG makes waitpid return 0 while the child runs. Once it has ended and been reaped,
      // pid_ is cleared, so Unmount does not wait for or signal a number the system may reuse.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return plat::fail(plat::kInvalidData,
                          "ntfs-3g could not mount " + volume.string() + ": " + text.str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return plat::fail(plat::kTimeout, "ntfs-3g did not mount " + volume.string());
  }

  plat::Status Unmount() {
    if (pid_ <= 0)
      return {};
    const std::string unmounter = have_tool("fusermount3") ? "fusermount3" : "fusermount";
    ToolRun run{};
    // An unmount can be refused while something still has the volume open, so it is tried up to
    // 100 times, 50 ms apart.
    for (int i = 0; i < 100; ++i) {
      run = run_tool({unmounter, "-u", point_.string()});
      if (run.status == 0 || !IsMounted(point_))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = 0;
    // The daemon may still be writing after the unmount, so it gets about 60 seconds (6000 waits
    // of 10 ms). Only then is it killed, and the result is a failure because the volume file may
    // be incomplete.
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return Fail("ntfs-3g did not end after the unmount: " + run.output);
  }

private:
  pid_t pid_ = -1;
  fs::path point_;
};

bool WriteFile(const fs::path &path, const std::string &bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Small writes can stay in the stream's buffer until close, so the state is tested after it; a
  // full volume would otherwise go unnoticed.
  out.close();
  return static_cast<bool>(out);
}

plat::Status SetXattr(const fs::path &path, const std::string &name, const std::string &value) {
  if (::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
    return plat::fail_errno("setxattr " + name + " on " + path.string());
  return {};
}

std::string Le16(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Overwrites bytes in place, lowest first, and checks no bounds, so the string must already reach
// at + bytes. The value 60 in 2 bytes becomes 3C 00.
void PutLe(std::string &s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A reparse buffer: tag, data length, reserved, then the data.
std::string ReparseBuffer(uint32_t tag, const std::string &data) {
  std::string out(8, '\0');
  PutLe(out, 0, tag, 4);
  PutLe(out, 4, data.size(), 2);
  return out + data;
}

// Mount point (junction) data: substitute and print names after the four offsets.
std::string JunctionData(const std::u16string &substitute, const std::u16string &print) {
  std::string d(8, '\0');
  const std::string s = Le16(substitute), p = Le16(print);
  PutLe(d, 0, 0, 2);
  PutLe(d, 2, s.size(), 2);
  PutLe(d, 4, s.size() + 2, 2);
  PutLe(d, 6, p.size(), 2);
  return d + s + std::string(2, '\0') + p + std::string(2, '\0');
}

// Symbolic link data: as a junction's, with a flags word (1: relative) before the names.
std::string SymlinkData(const std::u16string &substitute, const std::u16string &print) {
  // No terminators part the names here, so the print name starts right at s.size(). With small.txt
  // as both names the fields are 0, 18, 18 and 18, and the data is 12 + 18 + 18 = 48 bytes.
  std::string d(12, '\0');
  const std::string s = Le16(substitute), p = Le16(print);
  PutLe(d, 0, 0, 2);
  PutLe(d, 2, s.size(), 2);
  PutLe(d, 4, s.size(), 2);
  PutLe(d, 6, p.size(), 2);
  PutLe(d, 8, 1, 4);
  return d + s + p;
}

// Writes `bytes` of the pattern `seed` to an open descriptor until done or out of space.
// Answers the bytes written.
uint64_t WriteUntilFull(int fd, uint64_t bytes, uint32_t seed) {
  // Each write starts again at the head of this 1 MiB pattern. A short write is counted and the
  // loop goes on; on a full volume the next one fails and ends it.
  const std::string chunk = pattern_bytes(1u << 20, seed);
  uint64_t written = 0;
  while (written < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - written));
    const ssize_t w = ::write(fd, chunk.data(), n);
    if (w <= 0)
      break;
    written += static_cast<uint64_t>(w);
  }
  return written;
}

plat::Status FillSmallSet(const fs::path &root, const RichNtfsSpec &spec) {
  using N = RichNtfsNames;
  if (!WriteFile(root / "small.txt", "a resident file\n") ||
      !WriteFile(root / "big.bin", pattern_bytes(300000, 7)))
    return Fail("cannot write small.txt or big.bin");
  for (uint32_t i = 0; i < spec.many_names; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "entry_%05u_with_a_rather_long_name.txt", i);
    if (!WriteFile(root / N::kMany / name, "n" + std::to_string(i)))
      return Fail("cannot write many/");
  }
  std::error_code ec;
  if (!WriteFile(root / N::kLinkTarget, pattern_bytes(20000, 11)))
    return Fail("cannot write the link target");
  fs::create_directories(root / "other", ec);
  // Each create_hard_link call sets or clears ec, so the later ones run only while it is clear,
  // and the single test below sees the first failure.
  fs::create_hard_link(root / N::kLinkTarget, root / N::kLinkSecond, ec);
  if (!ec)
    fs::create_hard_link(root / N::kLinkTarget, root / N::kLinkThird, ec);
  if (!WriteFile(root / N::kLinkAllOne, "linked twice\n"))
    return Fail("cannot write linkall/");
  if (!ec)
    fs::create_hard_link(root / N::kLinkAllOne, root / N::kLinkAllTwo, ec);
  if (ec)
    return Fail("cannot make hard links: " + ec.message());
  if (!WriteFile(root / N::kStreams, "main stream\n"))
    return Fail("cannot write streams.txt");
  // With streams_interface=xattr, ntfs-3g stores a user.* attribute as a named stream, here alpha
  // and beta. The 20 bytes of alpha can stay inside the file's MFT record, while the 40000 of beta
  // need clusters of their own.
  if (auto st = SetXattr(root / N::kStreams, "user.alpha", "a small named stream"); !st)
    return st;
  if (auto st = SetXattr(root / N::kStreams, "user.beta", pattern_bytes(40000, 12)); !st)
    return st;
  if (!WriteFile(root / N::kLongName, "a long name and its DOS name\n"))
    return Fail("cannot write the long-named file");
  // Set before the hard link is made, while the file has one long name for the DOS name to pair
  // with.
  if (auto st = SetXattr(root / N::kLongName, "system.ntfs_dos_name", N::kDosName); !st)
    return st;
  fs::create_hard_link(root / N::kLongName, root / N::kLongNameLink, ec);
  if (ec)
    return Fail("cannot link the long-named file: " + ec.message());
  if (!WriteFile(root / N::kObjId, "has an object id\n"))
    return Fail("cannot write objid.txt");
  std::string objectId(16, '\0');
  for (int i = 0; i < 16; ++i)
    objectId[static_cast<size_t>(i)] = static_cast<char>(0x40 + i);
  if (auto st = SetXattr(root / N::kObjId, "system.ntfs_object_id", objectId); !st)
    return st;
  {
    const fs::path sparse = root / "sparse.bin";
    int fd = ::open(sparse.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
      return plat::fail_errno("sparse.bin");
    const std::string piece = pattern_bytes(8192, 13);
    // Writes 4 KiB at offset 0 and 4 KiB at 1 MiB and nothing between, so the size is 1,052,672
    // bytes with a hole in the middle.
    bool ok = ::pwrite(fd, piece.data(), 4096, 0) == 4096 &&
              ::pwrite(fd, piece.data() + 4096, 4096, 1 << 20) == 4096;
    ::close(fd);
    if (!ok)
      return Fail("cannot write sparse.bin");
  }
  if (!WriteFile(root / N::kTwice / "a.txt", "first\n") ||
      !WriteFile(root / N::kTwice / "b.bin", pattern_bytes(9000, 14)))
    return Fail("cannot write twice/");
  fs::create_directories(root / N::kJunction, ec);
  // The attribute takes the whole reparse buffer, header included. 0xA0000003 is the Windows tag
  // for a mount point, which junctions use; 0xA000000C further down is the one for symbolic links.
  if (auto st =
          SetXattr(root / N::kJunction, "system.ntfs_reparse_data",
                   ReparseBuffer(0xA0000003, JunctionData(u"\\??\\C:\\Windows", u"C:\\Windows")));
      !st)
    return st;
  // A symbolic link as ntfs-3g makes one itself.
  fs::create_symlink("small.txt", root / "posix.lnk", ec);
  if (ec)
    return Fail("cannot make posix.lnk: " + ec.message());
  if (!WriteFile(root / N::kSymlink, ""))
    return Fail("cannot write symlink.lnk");
  if (auto st = SetXattr(root / N::kSymlink, "system.ntfs_reparse_data",
                         ReparseBuffer(0xA000000C, SymlinkData(u"small.txt", u"small.txt")));
      !st)
    return st;
  // NTFS compresses only with clusters of 4 KiB or less.
  if (spec.cluster_size <= 4096) {
    fs::create_directories(root / "comp", ec);
    // The attribute is big-endian, so these bytes are 0x00000810: compressed (0x800) and directory
    // (0x10). The length 4 is given because the literal starts with zero bytes. It is set before
    // the files are written, since new files take compression from their folder.
    if (auto st = SetXattr(root / "comp", "system.ntfs_attrib_be", std::string("\0\0\x08\x10", 4));
        !st)
      return st;
    std::string text;
    for (int i = 0; i < 20000; ++i)
      text += "compressible line " + std::to_string(i % 50) + "\n";
    if (!WriteFile(root / "comp/text.txt", text) ||
        !WriteFile(root / "comp/random.bin", pattern_bytes(100000, 15)))
      return Fail("cannot write comp/");
  }
  return {};
}

// The full set's layout work: a low area written first, one-cluster files of which every other
// is deleted once the volume is full, $MFT growing into those holes (many names), the other half
// deleted and a file written into what is left, and the fill cut back.
plat::Status FillFullSet(const fs::path &root, const RichNtfsSpec &spec, uint64_t size) {
  const uint64_t cluster = spec.cluster_size;
  const fs::path low = root / "low.bin";
  if (!spec.nearly_full && !WriteFile(low, pattern_bytes(size / 4, 21)))
    return Fail("cannot write low.bin");
  RichNtfsSpec small = spec;
  // The many/ files are held back until the volume is full, so that their records have to go where
  // the holes are.
  small.many_names = 0;
  if (auto st = FillSmallSet(root, small); !st)
    return st;
  const uint32_t holes = 1000;
  for (uint32_t i = 0; i < holes; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "holes/h_%04u", i);
    if (!WriteFile(root / name, pattern_bytes(cluster, 100 + i)))
      return Fail("cannot write holes/");
  }
  const fs::path fill = root / "fill.bin";
  int fd = ::open(fill.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0)
    return plat::fail_errno("fill.bin");
  // The request is the size of the whole volume, more than can be free, so the write ends when
  // space runs out. The amount written is kept for the truncate at the end.
  const uint64_t filled = WriteUntilFull(fd, size, 22);
  ::close(fd);
  // The 500 even-numbered files go; the odd ones stay as separators between the freed clusters.
  for (uint32_t i = 0; i < holes; i += 2) {
    char name[32];
    std::snprintf(name, sizeof name, "holes/h_%04u", i);
    fs::remove(root / name);
  }
  for (uint32_t i = 0; i < spec.many_names; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "many/entry_%05u_with_a_rather_long_name.txt", i);
    // Contents such as "n7" fit in the file's MFT record, so each file costs a record instead of a
    // data cluster and makes $MFT grow.
    if (!WriteFile(root / name, "n" + std::to_string(i)))
      return Fail("cannot write many/ (volume full)");
  }
  // The other half of the holes, between $MFT's new pieces, then one cluster at a time into
  // them: hundreds of runs.
  for (uint32_t i = 1; i < holes; i += 2) {
    char name[32];
    std::snprintf(name, sizeof name, "holes/h_%04u", i);
    fs::remove(root / name);
  }
  fd = ::open((root / RichNtfsNames::kFragmented).c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0)
    return plat::fail_errno("fragmented.bin");
  const std::string piece = pattern_bytes(cluster * 450, 23);
  // A refused write ends the loop without an error: up to 450 clusters are asked for after 500
  // more files were removed, and the size check below accepts 300.
  for (uint64_t i = 0; i < 450; ++i)
    if (::write(fd, piece.data() + i * cluster, cluster) != static_cast<ssize_t>(cluster))
      break;
  ::close(fd);
  if (fs::file_size(root / RichNtfsNames::kFragmented) < 300 * cluster)
    return Fail("fragmented.bin got too few clusters");
  if (!spec.nearly_full) {
    // The min keeps truncate from making the file longer: with 40 MiB written and 64 MiB to keep,
    // it stays at 40 MiB.
    if (::truncate(fill.c_str(), static_cast<off_t>(std::min(filled, spec.fill_keep_bytes))) != 0)
      return plat::fail_errno("truncate fill.bin");
    fs::remove(low);
  }
  return {};
}

} // namespace

plat::Status make_rich_ntfs_file(const fs::path &file, uint64_t size, uint64_t hidden_sectors,
                                 const RichNtfsSpec &spec) {
  for (const char *tool : {"mkntfs", "ntfs-3g"})
    if (!have_tool(tool))
      return plat::fail(plat::kNotSupported, std::string(tool) + " is not installed");
  if (!fuse_available())
    return plat::fail(plat::kNotSupported, "ntfs-3g needs FUSE, which this machine lacks");
  std::error_code ec;
  fs::remove(file, ec);
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, size, ec);
  if (ec)
    return plat::fail(plat::kWriteFault, "cannot make " + file.string());
  // -F lets mkntfs work on a plain file, -f makes it a quick format, -T sets the times to the
  // epoch so they do not vary, and -p records how many sectors lie before the partition.
  ToolRun made =
      run_tool({"mkntfs", "-F", "-f", "-q", "-T", "-s", std::to_string(spec.sector_size), "-c",
                std::to_string(spec.cluster_size), "-p", std::to_string(hidden_sectors), "-H",
                "255", "-S", "63", "-L", spec.label, file.string()},
               {{}, {{"LC_ALL", "C"}}, {}});
  if (made.status != 0)
    return Fail("mkntfs: " + made.output);
  NtfsMount mount;
  const fs::path point = file.string() + ".mnt";
  // The first option is what makes SetXattr write streams; the second lets ntfs-3g compress the
  // files under comp/. A return after this point leaves the unmount to the destructor.
  if (auto st = mount.Mount(file, point, "streams_interface=xattr,compression"); !st)
    return st;
  for (const TreeEntry &e : spec.entries) {
    const fs::path target = point / slash_path(e.path);
    if (e.folder) {
      fs::create_directories(target, ec);
      continue;
    }
    if (!WriteFile(target, entry_bytes(e)))
      return Fail("cannot write " + e.path);
  }
  // The result is kept, not returned at once, so the unmount and clean-up still happen. A fill
  // error wins over an unmount error.
  plat::Status filled = spec.full ? FillFullSet(point, spec, size) : FillSmallSet(point, spec);
  ::sync();
  plat::Status unmounted = mount.Unmount();
  // This removes only an empty folder, so a volume still mounted there keeps its files.
  fs::remove(point, ec);
  if (!filled)
    return filled;
  return unmounted;
}

plat::Status make_rich_ntfs(const fs::path &image, const PlacedPartition &part,
                            const RichNtfsSpec &spec) {
  const fs::path scratch = image.string() + ".rich" + std::to_string(part.number);
  // The boot sector has to name the partition's place in the image, so the offset is passed in
  // sectors: 1,048,576 bytes / 512 = 2048.
  if (auto st = make_rich_ntfs_file(scratch, part.length, part.offset / spec.sector_size, spec);
      !st)
    return st;
  // The scratch volume is unmounted and complete by now. It is removed whether or not the copy
  // worked.
  plat::Status copied = copy_into(scratch, image, part.offset, part.length);
  std::error_code ec;
  fs::remove(scratch, ec);
  return copied;
}

namespace {

std::string HexOf(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 64-bit FNV-1a: streams of the source and of the copy compared by value.
std::string Fnv(const std::string &bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
  return text;
}

bool GetXattr(const fs::path &path, const char *name, std::string *value) {
  // The first call asks only for the size, the second fetches the value, and the last resize
  // follows what was really returned. An absent attribute gives false, and the digest then leaves
  // it out.
  ssize_t n = ::lgetxattr(path.c_str(), name, nullptr, 0);
  if (n < 0)
    return false;
  value->assign(static_cast<size_t>(n), '\0');
  n = ::lgetxattr(path.c_str(), name, value->data(), value->size());
  if (n < 0)
    return false;
  value->resize(static_cast<size_t>(n));
  return true;
}

} // namespace

plat::Result<std::map<std::string, std::string>> ntfs_tree_digest(const fs::path &volume_file) {
  for (const char *tool : {"ntfs-3g", "sha256sum", "find"})
    if (!have_tool(tool))
      return plat::fail(plat::kNotSupported, std::string(tool) + " is not installed");
  if (!fuse_available())
    return plat::fail(plat::kNotSupported, "ntfs-3g needs FUSE, which this machine lacks");
  NtfsMount mount;
  const fs::path point = volume_file.string() + ".digest";
  if (auto st = mount.Mount(volume_file, point, "ro,streams_interface=xattr"); !st)
    return st.error();
  std::map<std::string, std::string> out;
  const std::string prefix = point.string() + "/";
  // Contents of every file through one sha256sum run.
  ToolRun sums = run_tool(
      {"sh", "-c", "cd \"$0\" && find . -type f -print0 | xargs -0 -r sha256sum", point.string()});
  std::map<std::string, std::string> hashes;
  {
    std::istringstream lines(sums.output);
    std::string line;
    // A sha256sum line is 64 hex digits, two spaces and the name, which find starts with "./".
    // Cutting at 68 leaves the same relative path that the walk below uses as its key.
    while (std::getline(lines, line))
      if (line.size() > 68 && line.compare(64, 4, "  ./") == 0)
        hashes[line.substr(68)] = line.substr(0, 64);
  }
  std::error_code ec;
  // The iterator does not step into linked folders, so a junction cannot lead the walk elsewhere.
  // An error from increment ends the loop and is reported after it.
  for (auto it = fs::recursive_directory_iterator(point, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path path = it->path();
    const std::string rel = path.string().substr(prefix.size());
    if (rel == "$RECYCLE.BIN" || rel.rfind("System Volume Information", 0) == 0)
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      continue;
    std::ostringstream d;
    if (S_ISDIR(st.st_mode)) {
      d << "dir";
    } else if (S_ISLNK(st.st_mode)) {
      // A separate error code, because setting ec would end the walk at a link that cannot be
      // read.
      std::error_code lec;
      // ntfs-3g shows a junction as a link into its own mount: the part past it is the volume's.
      std::string target = fs::read_symlink(path, lec).string();
      // At point /t/v.digest a target /t/v.digest/Windows becomes /Windows, so volumes mounted at
      // different points give the same line.
      if (target.rfind(point.string(), 0) == 0)
        target = target.substr(point.string().size());
      d << "link target=" << target;
    } else {
      d << "file links=" << st.st_nlink << " size=" << st.st_size << " sha=" << hashes[rel];
    }
    std::string value;
    const ssize_t listed = ::llistxattr(path.c_str(), nullptr, 0);
    if (listed > 0) {
      std::string names(static_cast<size_t>(listed), '\0');
      const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
      std::vector<std::string> sorted;
      // The list is a run of names, each ended by a zero byte, so the step is the name's length
      // plus one. Sorting keeps the line independent of the order in which they are listed.
      for (size_t at = 0; got > 0 && at < static_cast<size_t>(got);) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        sorted.push_back(name);
      }
      std::sort(sorted.begin(), sorted.end());
      for (const std::string &name : sorted)
        if (GetXattr(path, name.c_str(), &value))
          d << " " << name << "=" << Fnv(value);
    }
    // These are asked for by name, whatever the listing held, and written whole as hex, so a
    // difference shows which bytes changed.
    for (const char *name : {"system.ntfs_attrib_be", "system.ntfs_dos_name",
                             "system.ntfs_object_id", "system.ntfs_reparse_data"})
      if (GetXattr(path, name, &value))
        d << " " << name << "=" << HexOf(value);
    out[rel] = d.str();
  }
  if (ec)
    return plat::fail(plat::kReadFault, "cannot walk the volume: " + ec.message());
  // Called here because the destructor would drop the error.
  if (auto st = mount.Unmount(); !st)
    return st.error();
  fs::remove(point, ec);
  return out;
}

int digest_links(const std::string &line) {
  // The 6 skips "links=", so "file links=3 size=20000" gives 3. A line without the field, such as
  // a folder's "dir", gives -1.
  const size_t at = line.find("links=");
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 6);
}

std::string digest_with_links(const std::string &line, int links) {
  const size_t at = line.find("links=");
  if (at == std::string::npos)
    return line;
  // The old number ends at the next space: "file links=3 size=5" with 2 becomes "file links=2
  // size=5". Without a space it ends the line, and nothing is added after the new number.
  const size_t end = line.find(' ', at);
  return line.substr(0, at) + "links=" + std::to_string(links) +
         (end == std::string::npos ? "" : line.substr(end));
}

} // namespace fixture
