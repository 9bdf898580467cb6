// Tests of volume information: file-system names with Windows' failures for locked and
// BitLocker volumes, and the NTFS used-cluster bitmap checked against ntfs-3g's own reading.
#include "platform/volume_info.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "testing/disk_image.h"
#include "testing/gtest_helpers.h"
#include "testing/machine_folder.h"
#include "testing/volumes.h"

namespace fs = std::filesystem;
using plat::storage::OpenOptions;
using plat::storage::Volume;

using fixture::OnMachine;

namespace {

// The result has n bytes whatever happens: where the file ends early, the rest stays zero. Callers
// can therefore index it without checking its size.
std::vector<uint8_t> file_bytes(const fs::path &p, uint64_t at, size_t n) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::vector<uint8_t> out(n);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(n));
  return out;
}

// Opening for both reading and writing keeps the existing content; a plain output stream would
// empty the image. The file must already exist.
void put_bytes(const fs::path &p, uint64_t at, const std::vector<uint8_t> &bytes) {
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A machine of one GPT disk whose partitions hold the given volumes (nullopt: left raw), each
// lettered from E: on by machine.json.
struct Machine {
  fs::path dir;
  fs::path image;
  // In the order of the volumes passed in, so index 0 is partition 1 and letter E.
  std::vector<fixture::PlacedPartition> placed;
};
// The partition table comes first, because formatting needs the offsets it yields; then each
// volume is made in place inside the image. Any fixture failure is returned, so callers check the
// result before they use the machine.
plat::Result<Machine>
machine_with(const std::string &name, uint32_t sector_size,
             const std::vector<std::optional<fixture::VolumeContent>> &volumes,
             uint64_t part_mib = 8) {
  Machine m;
  m.dir = fixture::fresh_dir(name);
  m.image = m.dir / "d0.img";
  fixture::DiskImageSpec spec;
  spec.sector_size = sector_size;
  // The 2 MiB beyond the partitions leave room for the GPT at both ends: three volumes of 8 MiB
  // make a 26 MiB disk.
  spec.size_mib = 2 + part_mib * volumes.size();
  for (size_t i = 0; i < volumes.size(); ++i) {
    fixture::PartitionSpec part;
    part.size_mib = part_mib;
    spec.partitions.push_back(part);
  }
  auto placed = fixture::make_disk_image(m.image, spec);
  if (!placed)
    return placed.error();
  m.placed = *placed;
  std::ostringstream json;
  json << R"({"disks": [{"image": "d0.img", "sector_size": )" << sector_size
       << R"(}], "volumes": [)";
  // A raw partition skips the formatting but still gets its letter. Partition numbers in the JSON
  // start at 1 while the index starts at 0, so i = 2 gives letter G on partition 3.
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i])
      if (auto st = fixture::make_volume(m.image, sector_size, m.placed[i], *volumes[i]); !st)
        return st.error();
    json << (i ? ", " : "") << R"({"letter": ")" << static_cast<char>('E' + i)
         << R"(", "disk": 0, "partition": )" << i + 1 << "}";
  }
  json << "]}";
  std::ofstream(m.dir / "machine.json") << json.str();
  return m;
}

fixture::VolumeContent ntfs_content(uint32_t cluster = 0) {
  fixture::VolumeContent c;
  c.kind = fixture::FsKind::Ntfs;
  c.cluster_size = cluster;
  return c;
}

} // namespace

// Windows answers the file-system name of a volume, refuses it while the volume is locked, and
// names a locked BitLocker volume by its own error.
TEST(VolumeFileSystem, NamesAndWindowsFailures) {
  auto m = machine_with("volinfo_names", 512, {ntfs_content(), std::nullopt, std::nullopt});
  DUPLORA_ASSERT_FIXTURE(m);
  // F: carries BitLocker's identifier; G: stays raw.
  std::vector<uint8_t> fve(512, 0);
  // The identifier takes the place of the OEM name at byte 3 of the boot sector, and 55 AA at byte
  // 510 is the usual boot signature. The rest stays zero, so the volume can be known only by
  // these.
  std::memcpy(&fve[3], "-FVE-FS-", 8);
  fve[510] = 0x55;
  fve[511] = 0xAA;
  put_bytes(m->image, m->placed[1].offset, fve);
  OnMachine on(m->dir);

  // The letter is given in lower case here and in upper case below; both must find the same
  // volume.
  auto name = plat::storage::volume_file_system('e');
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name, "NTFS");
  {
    // The lock lasts as long as this object. The block ends it, and the query after the block
    // shows that the name can be read again.
    auto locker = Volume::open('E', OpenOptions{.write = true});
    ASSERT_TRUE(locker.ok()) << locker.error().text();
    ASSERT_TRUE(locker->lock().ok());
    auto refused = plat::storage::volume_file_system('E');
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, plat::kAccessDenied);
  }
  EXPECT_EQ(plat::storage::volume_file_system('E').value_or(std::string()), "NTFS");

  // G holds no file system, Q is a letter that machine.json doesn't assign, and '1' is no drive
  // letter at all, which has to be told apart from an unknown one.
  struct Case {
    char letter;
    uint32_t code;
  } failing[] = {{'F', plat::storage::kFveLockedVolume},
                 {'G', plat::kUnrecognizedMedia},
                 {'Q', plat::kFileNotFound},
                 {'1', plat::kInvalidParameter}};
  for (const auto &c : failing) {
    auto r = plat::storage::volume_file_system(c.letter);
    ASSERT_FALSE(r.ok()) << c.letter;
    EXPECT_EQ(r.error().code, c.code) << c.letter << ": " << r.error().text();
  }
}

struct BitmapCase {
  uint32_t sector_size;
  uint32_t cluster_size;
};

class NtfsClusterBitmap : public ::testing::TestWithParam<BitmapCase> {};

// The bitmap equals $Bitmap as ntfs-3g reads it (ntfscat), over the cluster count ntfsinfo
// gives, on volumes whose files leave used and free runs behind.
TEST_P(NtfsClusterBitmap, EqualsNtfsThreeGsReading) {
  const auto [ss, cs] = GetParam();
  if (!fixture::have_tool("ntfscat") || !fixture::have_tool("ntfsinfo"))
    GTEST_SKIP() << "ntfs-3g tools missing";
  auto content = ntfs_content(cs);
  for (int i = 0; i < 12; ++i)
    content.entries.push_back(
        fixture::sized_file("f" + std::to_string(i) + ".bin", (i % 3 + 1) * 9000 + i * 512, i + 1));
  content.entries.push_back(fixture::sized_file("dir/big.bin", 700 * 1024, 99));
  // Both sizes are in the name so that each geometry gets a folder of its own.
  const std::string name = "volinfo_bitmap_" + std::to_string(ss) + "_" + std::to_string(cs);
  auto m = machine_with(name, ss, {content}, 16);
  DUPLORA_ASSERT_FIXTURE(m);
  const fs::path part = m->dir / "part.ntfs";
  // The ntfs-3g tools get the partition as a file of its own, since they expect the boot sector at
  // offset 0.
  ASSERT_TRUE(fixture::extract_partition(m->image, m->placed[0], part).ok());
  auto info = fixture::run_tool({"ntfsinfo", "-f", "-m", part.string()});
  auto at = info.output.find("Volume Size in Clusters:");
  ASSERT_NE(at, std::string::npos) << info.output;
  // The label is 24 characters long; stoull skips the blanks after it and stops at the first
  // character that is no digit.
  const uint64_t expected_clusters = std::stoull(info.output.substr(at + 24));
  // MFT record 6 is $Bitmap, whose data holds one bit for each cluster.
  auto cat = fixture::run_tool({"ntfscat", "-f", "-i", "6", part.string()});
  ASSERT_EQ(cat.status, 0) << cat.output;

  OnMachine on(m->dir);
  auto volume = Volume::open('E');
  ASSERT_TRUE(volume.ok()) << volume.error().text();
  auto count = plat::storage::ntfs_cluster_count(*volume);
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, expected_clusters);
  auto bitmap = plat::storage::ntfs_cluster_bitmap(*volume);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error().text();
  EXPECT_EQ(bitmap->clusters, expected_clusters);
  // One bit per cluster, rounded up to whole bytes: 4095 clusters need 512 bytes.
  ASSERT_EQ(bitmap->bits.size(), (expected_clusters + 7) / 8);
  // The stored $Bitmap may be longer than the clusters need, so only its beginning is compared.
  // This check must be fatal, as the copy below would otherwise run past the end of the output.
  ASSERT_GE(cat.output.size(), bitmap->bits.size());
  const std::vector<uint8_t> stored(cat.output.begin(),
                                    cat.output.begin() + static_cast<long>(bitmap->bits.size()));
  EXPECT_EQ(bitmap->bits, stored);
  // Both used and free clusters are there, so a bitmap of one value cannot pass.
  uint64_t used = 0;
  // The last byte can hold up to 7 bits beyond the last cluster, and they are counted as well. The
  // margin of 8 below keeps them from passing for used clusters.
  for (uint8_t b : bitmap->bits)
    used += static_cast<uint64_t>(__builtin_popcount(b));
  EXPECT_GT(used, 8u);
  EXPECT_LT(used, expected_clusters - 8);
}

INSTANTIATE_TEST_SUITE_P(Geometries, NtfsClusterBitmap,
                         ::testing::Values(BitmapCase{512, 4096}, BitmapCase{512, 512},
                                           BitmapCase{4096, 4096}, BitmapCase{4096, 16384}),
                         [](const auto &info) {
                           // gtest allows only letters, digits and underscores in these names,
                           // hence 512_4096.
                           return std::to_string(info.param.sector_size) + "_" +
                                  std::to_string(info.param.cluster_size);
                         });

// Where the boot sector and MFT records 0 and 6 of a fresh mkntfs volume lie, and the offset of
// record 6's unnamed $DATA attribute, read here with a walk of our own.
struct NtfsPlaces {
  // The three positions are byte offsets from the start of the disk image, not of the partition,
  // so they can go straight to put_bytes.
  uint64_t boot = 0;
  uint64_t rec0 = 0;
  uint64_t rec6 = 0;
  uint32_t data = 0; // offset of $DATA in record 6
  uint64_t clusters = 0;
};

// Reads the raw bytes without the code under test, so a mistake there can't steer the patches to
// the wrong place. It does no checking and suits only an undamaged volume.
NtfsPlaces find_places(const fs::path &image, uint64_t offset) {
  NtfsPlaces p;
  p.boot = offset;
  auto boot = file_bytes(image, offset, 512);
  const uint64_t bps = plat::le16(&boot[0x0B]);
  const uint64_t cluster = bps * boot[0x0D];
  // A positive byte counts clusters per record; a negative one is a power of two in bytes. 0xF6 is
  // -10 and gives 1 << 10 = 1024 bytes.
  const auto per = static_cast<int8_t>(boot[0x40]);
  const uint64_t record = per > 0 ? per * cluster : uint64_t{1} << -per;
  p.clusters = plat::le64(&boot[0x28]) / boot[0x0D];
  p.rec0 = offset + plat::le64(&boot[0x30]) * cluster;
  // Takes the first records to lie one after the other on disk, as they do on a fresh volume.
  p.rec6 = p.rec0 + 6 * record;
  auto rec = file_bytes(image, p.rec6, 512);
  // Steps from attribute to attribute by the length each one stores. The bound keeps both fields
  // inside the 512 bytes read and clear of the last two, which on disk hold the update sequence
  // number instead of data. A zero length ends the walk, as it would never advance; data then
  // stays 0.
  for (uint32_t at = plat::le16(&rec[0x14]); at + 8 < 510;) {
    const uint32_t type = plat::le32(&rec[at]);
    if (type == 0x80) {
      p.data = at;
      break;
    }
    if (type == 0xFFFFFFFF || plat::le32(&rec[at + 4]) == 0)
      break;
    at += plat::le32(&rec[at + 4]);
  }
  return p;
}

// Every damaged field is caught before it is used: the bitmap fails with the documented code,
// and the sanitizers see no read outside a buffer.
TEST(NtfsClusterBitmapDamage, EveryDamagedStructureFailsCleanly) {
  auto m = machine_with("volinfo_damage", 512, {ntfs_content()});
  DUPLORA_ASSERT_FIXTURE(m);
  const NtfsPlaces p = find_places(m->image, m->placed[0].offset);
  // With data at 0 the patches below would hit the record header and fail for the wrong reason.
  ASSERT_NE(p.data, 0u) << "no $DATA in record 6";
  // Only these 64 KiB are put back between cases, so a new patch must fall inside them or it would
  // leak into the cases after it.
  const auto pristine = file_bytes(m->image, m->placed[0].offset, 64 * 1024);
  const auto rec6 = file_bytes(m->image, p.rec6, 512);
  // The field at 0x20 of a non-resident attribute gives its run list, counted from the attribute's
  // start; the sum is an offset within record 6. In the first byte of a run the low half counts
  // length bytes and the high half offset bytes, so 0x1F claims 15 length bytes and 0x01 has no
  // offset, which means a hole.
  const uint32_t runs = p.data + plat::le16(&rec6[p.data + 0x20]);

  using Patch = std::function<void(const fs::path &)>;
  // Makes a patch that stores v with the low byte first: 768 becomes 00 03. The inner lambda
  // captures by value because at and v are gone by the time the patch runs.
  auto put16 = [](uint64_t at, uint16_t v) {
    return [=](const fs::path &f) { put_bytes(f, at, {uint8_t(v), uint8_t(v >> 8)}); };
  };
  // At 0x30 and 0x38 of $DATA this sets the data size and the initialised size; 3 bytes would
  // cover only 24 clusters.
  auto put64 = [](uint64_t at, uint64_t v) {
    return [=](const fs::path &f) {
      std::vector<uint8_t> b(8);
      plat::put_le64(b.data(), v);
      put_bytes(f, at, b);
    };
  };
  // One byte is enough to tear a record: the last two bytes of its sector must match the update
  // sequence number, so changing the one at 510 breaks the match.
  auto put8 = [](uint64_t at, uint8_t v) {
    return [=](const fs::path &f) { put_bytes(f, at, {v}); };
  };
  // Most rows share kDiskCorrupt, so the text fragment is what tells the checks apart. Two size
  // bytes are read as negative powers of two: 0xF0 is -16, which makes 65536 sectors of 512 bytes,
  // or 32 MiB, per cluster; 0xE0 is -32, a record of 2^32 bytes.
  struct Case {
    const char *what;
    Patch patch;
    uint32_t code;
    const char *because; // a fragment of the error text: the check that caught it
  } cases[] = {
      {"not NTFS", put8(p.boot + 3, 'X'), plat::kInvalidFunction, "not an NTFS"},
      {"bytes per sector 768", put16(p.boot + 0x0B, 768), plat::kDiskCorrupt,
       "bytes per sector 768"},
      {"no sectors per cluster", put8(p.boot + 0x0D, 0), plat::kDiskCorrupt,
       "sectors per cluster byte 0"},
      {"32 MiB clusters", put8(p.boot + 0x0D, 0xF0), plat::kDiskCorrupt,
       "sectors per cluster byte 240"},
      {"more sectors than the partition", put64(p.boot + 0x28, 1ull << 40), plat::kDiskCorrupt,
       "do not fit the volume"},
      {"MFT past the last cluster", put64(p.boot + 0x30, p.clusters), plat::kDiskCorrupt,
       "MFT starts past"},
      {"record size 2^32", put8(p.boot + 0x40, 0xE0), plat::kDiskCorrupt, "record size byte -32"},
      {"record 0 signature", put8(p.rec0, 'B'), plat::kDiskCorrupt, "FILE signature"},
      {"record 0 torn", put8(p.rec0 + 510, 0x77), plat::kDiskCorrupt, "torn"},
      {"record 6 sequence array count", put16(p.rec6 + 6, 9), plat::kDiskCorrupt,
       "update sequence array"},
      {"record 6 sequence array past the record", put16(p.rec6 + 4, 1020), plat::kDiskCorrupt,
       "update sequence array"},
      {"record 6 not in use", put16(p.rec6 + 0x16, 0), plat::kDiskCorrupt,
       "not a base record in use"},
      {"record 6 first attribute past its end", put16(p.rec6 + 0x14, 1000), plat::kDiskCorrupt,
       "damaged header"},
      {"$DATA of length 0", put16(p.rec6 + p.data + 4, 0), plat::kDiskCorrupt, "damaged length"},
      {"$DATA longer than the record", put16(p.rec6 + p.data + 4, 0x7F8), plat::kDiskCorrupt,
       "damaged length"},
      {"run list offset past $DATA", put16(p.rec6 + p.data + 0x20, 0x200), plat::kDiskCorrupt,
       "run list outside"},
      {"run with 15 length bytes", put8(p.rec6 + runs, 0x1F), plat::kDiskCorrupt,
       "damaged run list"},
      {"run as a hole", put8(p.rec6 + runs, 0x01), plat::kDiskCorrupt, "a hole"},
      {"run past the volume",
       [&](const fs::path &f) {
         // The header 0x41 announces one length byte and four offset bytes: one cluster at
         // 0x7FFFFFFF, far past the end. The final 0 closes the list.
         put_bytes(f, p.rec6 + runs, {0x41, 1, 0xFF, 0xFF, 0xFF, 0x7F, 0});
       },
       plat::kDiskCorrupt, "outside the volume"},
      {"$Bitmap shorter than the clusters", put64(p.rec6 + p.data + 0x30, 3), plat::kDiskCorrupt,
       "shorter than the volume's clusters"},
      {"$Bitmap partly initialised", put64(p.rec6 + p.data + 0x38, 3), plat::kDiskCorrupt,
       "shorter than the volume's clusters"},
      {"$DATA continued elsewhere", put64(p.rec6 + p.data + 0x10, 1), plat::kNotSupported,
       "attribute list"},
      {"$DATA only through an attribute list",
       [&](const fs::path &f) {
         // Changing the type from 0x80 to 0x81 hides $DATA, and the first attribute is turned into
         // type 0x20, an attribute list. $DATA could then lie in another record, which is answered
         // as not supported, not as damage.
         put_bytes(f, p.rec6 + p.data, {0x81});
         put_bytes(f, p.rec6 + plat::le16(&rec6[0x14]), {0x20});
       },
       plat::kNotSupported, "attribute list"},
  };
  for (const auto &c : cases) {
    // Restoring first keeps patches from piling up, and the volume is opened only after its own
    // patch is on disk.
    put_bytes(m->image, m->placed[0].offset, pristine);
    c.patch(m->image);
    OnMachine on(m->dir);
    auto volume = Volume::open('E');
    // Opening must succeed even with a ruined boot sector, so that the error comes from reading
    // the bitmap.
    ASSERT_TRUE(volume.ok()) << c.what << ": " << volume.error().text();
    auto bitmap = plat::storage::ntfs_cluster_bitmap(*volume);
    ASSERT_FALSE(bitmap.ok()) << c.what;
    EXPECT_EQ(bitmap.error().code, c.code) << c.what << ": " << bitmap.error().text();
    EXPECT_NE(bitmap.error().text().find(c.because), std::string::npos)
        << c.what << ": " << bitmap.error().text();
  }
  // The pristine volume reads, so each failure above came from its patch.
  put_bytes(m->image, m->placed[0].offset, pristine);
  OnMachine on(m->dir);
  auto volume = Volume::open('E');
  ASSERT_TRUE(volume.ok());
  EXPECT_TRUE(plat::storage::ntfs_cluster_bitmap(*volume).ok());
}
