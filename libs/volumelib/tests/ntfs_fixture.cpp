// NTFS fixture volumes for the volume library tests.
#include "ntfs_fixture.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace voltest {

// Makes the NTFS volumes the tests run on and keeps the expected bytes of their files beside them.
// ntfs_volume formats a sparse image with mkntfs, mounts it through ntfs-3g, lets fill write the
// files, then unmounts and waits until the image is closed; the result is cached per cluster size.
// Contents come from a seeded generator, so a test can compare every byte. Tests that write take
// their own copy with copy_image, since the cached image is shared for the whole process.
std::string pattern(uint64_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (uint64_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the upper bits, as the low bits of this kind of generator repeat quickly. The set
    // lowest bit means no byte is zero, so written data can never be mistaken for a hole.
    s[i] = static_cast<char>((x >> 16) | 1);
  }
  return s;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

static bool write_file(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool ntfscat(const fs::path &image, const std::vector<std::string> &args, std::string *out) {
  fs::path tmp = image.string() + ".cat";
  // With sh -c the first word after the script becomes $0, here the output path; "$@" then starts
  // at the image. The redirection keeps the binary output in a file of its own.
  std::vector<std::string> argv = {"sh", "-c", "ntfscat \"$@\" > \"$0\"", tmp.string()};
  argv.push_back(image.string());
  for (const auto &a : args)
    argv.push_back(a);
  auto run = fixture::run_tool(argv);
  if (run.status != 0)
    return false;
  *out = read_file(tmp);
  fs::remove(tmp);
  return true;
}

// With -i the tool only examines the volume and changes nothing. Its output is handed back on
// success and failure alike, for use in test messages.
bool ntfsresize_accepts(const fs::path &image, std::string *output) {
  auto run = fixture::run_tool({"ntfsresize", "-i", "-f", image.string()});
  if (output)
    *output = run.output;
  return run.status == 0;
}

fs::path copy_image(const NtfsVolume &vol, const std::string &name) {
  // The folder is made from the name alone, so tests need distinct names to keep their copies
  // apart.
  fs::path dir = fixture::fresh_dir("volumelib_" + name);
  fs::path copy = dir / "copy.img";
  fixture::run_tool({"cp", "--sparse=always", vol.image.string(), copy.string()});
  return copy;
}

namespace {

// Unmounts when ntfs_volume returns early. After the regular unmount the flag must be cleared, or
// the destructor would try it a second time.
struct Mount {
  fs::path point;
  bool mounted = false;
  ~Mount() {
    if (mounted)
      fixture::run_tool(
          {fixture::have_tool("fusermount3") ? "fusermount3" : "fusermount", "-u", point.string()});
  }
};

// Answers "" on success or the reason for failure, and records in vol.files what each file should
// hold.
std::string fill(const fs::path &root, uint32_t cluster, NtfsVolume &vol) {
  auto put = [&](const std::string &rel, const std::string &bytes) {
    vol.files[rel] = bytes;
    return write_file(root / rel, bytes);
  };
  fs::create_directories(root / "data");
  fs::create_directories(root / "bigdir");
  if (!put("small.txt", "hello from a resident file\n"))
    return "cannot write small.txt";
  put("data/large.bin", pattern(300000, 1));
  put("data/config", "CONFIG file in data\n");
  put("\xC3\x9Cnicode \xC3\xB1\x61me.txt", pattern(5000, 2));
  // Two files grown in turns, one cluster at a time, so their runs interleave.
  {
    std::string a = pattern(64ull * cluster, 3), b = pattern(64ull * cluster, 4);
    int fa = ::open((root / "data/frag_a.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fb = ::open((root / "data/frag_b.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both files are synced after each cluster, so space is taken in turns; left to buffering,
    // each could get one contiguous run.
    for (uint64_t i = 0; i < 64 && fa >= 0 && fb >= 0; ++i) {
      if (::pwrite(fa, a.data() + i * cluster, cluster, static_cast<off_t>(i * cluster)) < 0 ||
          ::pwrite(fb, b.data() + i * cluster, cluster, static_cast<off_t>(i * cluster)) < 0)
        break;
      ::fsync(fa);
      ::fsync(fb);
    }
    ::close(fa);
    ::close(fb);
    vol.files["data/frag_a.bin"] = a;
    vol.files["data/frag_b.bin"] = b;
  }
  // Every other cluster written: a run list too long for one record (attribute list).
  {
    const uint64_t pieces = 300;
    // Starts as all zeros, which is what the holes must read as. With 4 KiB clusters the file is
    // 600 * 4096 = 2457600 bytes.
    std::string expect(pieces * 2 * cluster, '\0');
    int fd = ::open((root / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sets the full length first, because the last cluster is a hole and no write would extend the
    // file over it.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(expect.size())) != 0)
      return "cannot make sparse.bin";
    std::string piece = pattern(cluster, 5);
    for (uint64_t i = 0; i < pieces; ++i) {
      // Data goes to the even clusters: piece 3 starts at cluster 6, byte 24576 with 4 KiB
      // clusters.
      uint64_t at = i * 2 * cluster;
      if (::pwrite(fd, piece.data(), cluster, static_cast<off_t>(at)) < 0)
        break;
      expect.replace(at, cluster, piece);
    }
    ::close(fd);
    vol.files["sparse.bin"] = expect;
  }
  // NTFS compresses only with clusters of up to 4 KiB.
  if (cluster <= 4096) {
    fs::create_directories(root / "comp");
    uint32_t flags = 0x00000800; // FILE_ATTRIBUTE_COMPRESSED, big-endian for this name
    uint8_t be[4] = {static_cast<uint8_t>(flags >> 24), static_cast<uint8_t>(flags >> 16),
                     static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    // Marked on the folder before the file exists, so that c.txt inherits compression. If the
    // attribute cannot be set, the file is left out and vol.compressed stays false.
    if (::setxattr((root / "comp").c_str(), "system.ntfs_attrib_be", be, 4, 0) == 0) {
      std::string text;
      for (int i = 0; i < 12000; ++i)
        text += "line " + std::to_string(i % 97) + " of a compressible text file\n";
      text += pattern(20000, 6); // an incompressible tail: units stored plain
      put("comp/c.txt", text);
      vol.compressed = true;
    }
  }
  // A second name for the same file, so the same bytes are expected under both paths.
  fs::create_hard_link(root / "small.txt", root / "data/link_to_small.txt");
  vol.files["data/link_to_small.txt"] = vol.files["small.txt"];
  // Each name has 52 characters, 104 bytes in UTF-16, so the names alone take about 208 KB and
  // cannot stay inside the folder's MFT record.
  for (int i = 0; i < 2000; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "a_long_entry_name_to_fill_the_index_blocks_%05d.txt", i);
    if (!write_file(root / "bigdir" / name, ""))
      return "cannot fill bigdir";
    vol.big_dir_names.emplace_back(name);
  }
  return "";
}

} // namespace

// ntfs-3g finishes writing after the unmount returns: wait until no process holds the image.
void wait_closed(const fs::path &image) {
  // The links under /proc/PID/fd show resolved paths, so the image path has to be resolved before
  // comparing.
  fs::path want = fs::canonical(image);
  // At most 400 pauses of 50 ms, about 20 seconds; after that it returns without reporting that
  // the image is still open.
  for (int round = 0; round < 400; ++round) {
    bool open = false;
    std::error_code ec;
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
      std::error_code ec2;
      // With an error code, entries that are not processes and fd folders that may not be read
      // count as empty instead of throwing.
      for (const auto &fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
        std::error_code ec3;
        if (fs::read_symlink(fd.path(), ec3) == want) {
          open = true;
          break;
        }
      }
      if (open)
        break;
    }
    if (!open)
      return;
    ::usleep(50000);
  }
}

std::string ntfs_volume(uint32_t cluster_size, const NtfsVolume **out, bool *skip) {
  // A std::map never moves its elements, so a pointer given out for one cluster size stays valid
  // when another is added.
  static std::map<uint32_t, NtfsVolume> built;
  static std::map<uint32_t, std::string> failed;
  *skip = false;
  if (auto it = built.find(cluster_size); it != built.end()) {
    *out = &it->second;
    return "";
  }
  if (auto it = failed.find(cluster_size); it != failed.end()) {
    *skip = true;
    return it->second;
  }
  // Only a missing facility is remembered and reported as a skip. Other failures are not stored,
  // so the next call builds again.
  auto give_up = [&](const std::string &why, bool missing) {
    *skip = missing;
    if (missing)
      failed[cluster_size] = why;
    return why;
  };
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfscat", "ntfsls", "ntfsresize"})
    if (!fixture::have_tool(tool))
      return give_up(std::string(tool) + " is not installed", true);
  if (!fixture::fuse_available())
    return give_up("FUSE is not available (ntfs-3g cannot mount the fixture)", true);
  NtfsVolume vol;
  vol.cluster_size = cluster_size;
  // 160 MiB for 64 KiB clusters and 64 MiB for smaller ones; the file is only extended, so
  // unwritten parts take no disk space.
  vol.size = cluster_size >= 65536 ? (160ull << 20) : (64ull << 20);
  fs::path dir = fixture::fresh_dir("volumelib_ntfs_" + std::to_string(cluster_size));
  vol.image = dir / "ntfs.img";
  {
    std::ofstream(vol.image).close();
    fs::resize_file(vol.image, vol.size);
  }
  // The target is a plain file, hence -F. Partition start, heads and sectors are given because a
  // file has no geometry to ask for.
  auto mk = fixture::run_tool({"mkntfs", "-F", "-f", "-q", "-c", std::to_string(cluster_size), "-s",
                               "512", "-p", "0", "-H", "255", "-S", "63", "-L", "fixture",
                               vol.image.string()});
  if (mk.status != 0)
    return give_up("mkntfs failed: " + mk.output, false);
  Mount m;
  m.point = dir / "mnt";
  fs::create_directories(m.point);
  auto mount =
      fixture::run_tool({"ntfs-3g", "-o", "compression", vol.image.string(), m.point.string()});
  if (mount.status != 0)
    return give_up("ntfs-3g cannot mount: " + mount.output, true);
  m.mounted = true;
  std::string why = fill(m.point, cluster_size, vol);
  if (!why.empty())
    return give_up(why, false);
  ::sync();
  auto um = fixture::run_tool(
      {fixture::have_tool("fusermount3") ? "fusermount3" : "fusermount", "-u", m.point.string()});
  m.mounted = false;
  // Needed before the image is handed out: a test copying it earlier could catch it half written.
  wait_closed(vol.image);
  if (um.status != 0)
    return give_up("unmount failed: " + um.output, false);
  // Stored only after every step has succeeded, so the cache never holds a partly filled volume.
  auto [it, _] = built.emplace(cluster_size, std::move(vol));
  *out = &it->second;
  return "";
}

} // namespace voltest
