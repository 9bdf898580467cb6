// Builds the NTFS fixture volume with a fragmented $MFT that carries an attribute list.
#include "mft_attrlist_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "ntfs_fixture.h"
#include "platform/bytes.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;

namespace voltest {

namespace {

const char *fusermount() {
  return fixture::have_tool("fusermount3") ? "fusermount3" : "fusermount";
}

struct FuseMount {
  fs::path point;
  bool mounted = false;
  ~FuseMount() {
    if (mounted)
      fixture::run_tool({fusermount(), "-u", point.string()});
  }
};

// Creates `path` with `bytes`; false (and nothing left behind) when the volume is full.
bool put_file(const fs::path &path, const std::string &bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return false;
  bool ok = bytes.empty() ||
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok)
    ::unlink(path.c_str());
  return ok;
}

std::string name_of(char kind, int n) {
  char name[16];
  std::snprintf(name, sizeof name, "%c%05d", kind, n);
  return name;
}

// The fragmenting fill; answers "" or what went wrong.
std::string fill(const fs::path &root, uint32_t cluster, MftAttrListVolume &vol) {
  const fs::path dir = root / "fill";
  fs::create_directories(dir);
  // One-cluster files (too large to stay resident) until the volume is full.
  const std::string one = pattern(cluster, 11);
  int full = 0;
  while (full < 100000 && put_file(dir / name_of('f', full), one))
    ++full;
  if (full < 100)
    return "the volume took only " + std::to_string(full) + " files";
  // Every other one freed: the free space is one-cluster holes all over the volume.
  for (int i = 0; i < full; i += 2)
    fs::remove(dir / name_of('f', i));
  // Empty files until no record can be added: first the freed records are reused, then
  // $MFT grows into the holes, one fragment per cluster.
  int empty = 0;
  while (empty < 100000 && put_file(dir / name_of('g', empty), ""))
    ++empty;
  // Room again (the NTFS tools refuse a full volume), then data in the newest files, whose
  // records came last.
  for (int i = 1; i < full; i += 4)
    fs::remove(dir / name_of('f', i));
  // Early records for contrast.
  for (int i = 3; i < full; i += 256)
    vol.files["fill/" + name_of('f', i)] = one;
  for (int k = 0; k < 24 && k * 20 < empty; ++k) {
    int n = empty - 1 - k * 20;
    // Small ones stay in their records; the others take several of the scattered clusters.
    std::string bytes = pattern(k % 3 == 0 ? 100 + k : 3000 + 1500 * k, 100 + k);
    if (!put_file(dir / name_of('g', n), bytes))
      return "cannot write data into " + name_of('g', n);
    vol.files["fill/" + name_of('g', n)] = bytes;
  }
  return "";
}

uint32_t get16(const std::string &b, size_t at) {
  return plat::le16(reinterpret_cast<const uint8_t *>(b.data()) + at);
}

// $MFT's $DATA extents from `ntfsinfo -i 0 -v`'s dump of the attribute list.
std::vector<MftDataExtent> data_extents(const std::string &dump) {
  std::vector<MftDataExtent> out;
  std::istringstream lines(dump);
  std::string line;
  bool in_list = false, is_data = false;
  uint64_t vcn = 0;
  while (std::getline(lines, line)) {
    if (line.find("Dumping attribute list") != std::string::npos) {
      in_list = true;
      continue;
    }
    if (!in_list)
      continue;
    if (line.find("End of attribute list") != std::string::npos)
      break;
    auto value = [&](const char *key) -> std::optional<uint64_t> {
      auto at = line.find(key);
      if (at == std::string::npos)
        return std::nullopt;
      return std::stoull(line.substr(at + std::string(key).size()), nullptr, 0);
    };
    if (auto t = value("Attribute type:"))
      is_data = *t == 0x80;
    else if (auto v = value("Starting VCN:"))
      vcn = *v;
    else if (auto r = value("MFT reference:"); r && is_data)
      out.push_back({vcn, *r});
  }
  return out;
}

} // namespace

std::map<std::string, uint64_t> ntfsls_records(const fs::path &image, const std::string &folder) {
  std::map<std::string, uint64_t> out;
  auto run = fixture::run_tool({"ntfsls", "-i", "-p", folder, image.string()});
  if (run.status != 0)
    return out;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    uint64_t record;
    std::string name;
    if (fields >> record >> name && name != "." && name != "..")
      out[name] = record;
  }
  return out;
}

std::string mft_attrlist_volume(const MftAttrListVolume **out, bool *skip) {
  static MftAttrListVolume built;
  static std::string failed;
  static bool done = false;
  *skip = false;
  if (done) {
    *out = &built;
    return "";
  }
  if (!failed.empty()) {
    *skip = true;
    return failed;
  }
  auto missing = [&](const std::string &why) {
    *skip = true;
    failed = why;
    return why;
  };
  for (const char *tool : {"mkntfs", "ntfs-3g", "ntfscat", "ntfsls", "ntfsinfo", "ntfsresize"})
    if (!fixture::have_tool(tool))
      return missing(std::string(tool) + " is not installed");
  if (!fixture::fuse_available())
    return missing("FUSE is not available (ntfs-3g cannot mount the fixture)");

  MftAttrListVolume vol;
  vol.cluster_size = 4096;
  vol.size = 24ull << 20;
  const fs::path dir = fixture::fresh_dir("volumelib_ntfs_mft_attrlist");
  vol.image = dir / "ntfs.img";
  std::ofstream(vol.image).close();
  fs::resize_file(vol.image, vol.size);
  auto mk = fixture::run_tool({"mkntfs", "-F", "-f", "-q", "-c", std::to_string(vol.cluster_size),
                               "-s", "512", "-p", "0", "-H", "255", "-S", "63", "-L", "mftlist",
                               vol.image.string()});
  if (mk.status != 0)
    return "mkntfs failed: " + mk.output;
  {
    FuseMount m;
    m.point = dir / "mnt";
    fs::create_directories(m.point);
    auto mount = fixture::run_tool({"ntfs-3g", vol.image.string(), m.point.string()});
    if (mount.status != 0)
      return missing("ntfs-3g cannot mount: " + mount.output);
    m.mounted = true;
    if (std::string why = fill(m.point, vol.cluster_size, vol); !why.empty())
      return why;
    ::sync();
    auto um = fixture::run_tool({fusermount(), "-u", m.point.string()});
    m.mounted = false;
    wait_closed(vol.image);
    if (um.status != 0)
      return "unmount failed: " + um.output;
  }

  const std::string boot = read_file(vol.image).substr(0, 512);
  const auto per_record = static_cast<int8_t>(boot[0x40]);
  const uint32_t cluster = get16(boot, 0x0B) * static_cast<uint8_t>(boot[0x0D]);
  if (cluster != vol.cluster_size)
    return "unexpected cluster size in the boot sector";
  vol.record_size = per_record > 0 ? per_record * cluster : 1u << -per_record;

  auto info = fixture::run_tool({"ntfsinfo", "-i", "0", "-v", vol.image.string()});
  if (info.status != 0)
    return "ntfsinfo failed: " + info.output;
  vol.extents = data_extents(info.output);
  if (vol.extents.size() < 2 || vol.extents[0].first_vcn != 0 || vol.extents[0].record != 0)
    return "ntfs-3g left $MFT without an attribute list spreading its data:\n" + info.output;
  vol.first_late_record = vol.extents[1].first_vcn * vol.cluster_size / vol.record_size;
  built = std::move(vol);
  done = true;
  *out = &built;
  return "";
}

} // namespace voltest
