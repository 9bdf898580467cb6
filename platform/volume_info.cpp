// Volume information by letter and the NTFS used-cluster bitmap read from $Bitmap.
#include "platform/volume_info.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "platform/bytes.h"
#include "platform/letters.h"
#include "platform/ntfs_fixup.h"
#include "platform/ntfs_layout.h"

namespace plat::storage {

namespace {

// Caps sectors per cluster by the sector size: 4096 at 512 bytes per sector, 512 at 4096.
constexpr uint64_t kMaxClusterBytes = 2u << 20; // 2 MiB, NTFS' largest cluster
// The record size comes from the boot sector, so this also bounds the buffer allocated for each
// record.
constexpr uint32_t kMaxRecordBytes = 64u << 10;

// Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string volume_name(const Volume &v) {
  if (v.letter())
    return std::string("volume ") + v.letter();
  return "volume at byte " + std::to_string(v.disk_offset()) + " of disk " +
         std::to_string(v.disk_number());
}

Error corrupt(const Volume &v, const std::string &what) {
  return fail(kDiskCorrupt, volume_name(v) + ": " + what);
}

// Reads bytes at any byte offset inside the volume: whole sectors straight into the caller's
// buffer, partial sectors at either end through one sector of scratch.
Status read_bytes(const Volume &v, uint64_t offset, std::span<uint8_t> out) {
  // Compares by subtraction so that offset plus size cannot wrap; the first test keeps the
  // subtraction from going below zero.
  if (offset > v.size() || out.size() > v.size() - offset)
    return corrupt(v, "a structure lies past the end of the volume");
  const uint64_t ss = v.sector_size();
  std::vector<uint8_t> scratch;
  size_t done = 0;
  while (done < out.size()) {
    // With 512-byte sectors, 1500 bytes from offset 1000 take three passes: 24 bytes from the
    // sector at 512, two whole sectors straight from 1024, then 452 bytes from the sector at 2048.
    const uint64_t at = offset + done;
    const size_t left = out.size() - done;
    if (at % ss == 0 && left >= ss) {
      const size_t n = left / ss * ss;
      if (auto st = v.read(at, out.subspan(done, n)); !st)
        return st;
      done += n;
      continue;
    }
    scratch.resize(ss);
    const uint64_t base = at / ss * ss;
    if (auto st = v.read(base, scratch); !st)
      return st;
    const size_t n = std::min<size_t>(left, ss - (at - base));
    std::memcpy(out.data() + done, scratch.data() + (at - base), n);
    done += n;
  }
  return {};
}

struct NtfsGeometry {
  uint64_t cluster_bytes = 0;
  uint64_t clusters = 0;
  uint64_t mft_lcn = 0;
  uint32_t record_bytes = 0;
};

Result<NtfsGeometry> read_geometry(const Volume &v) {
  // A transfer needs whole sectors, and boot_sector_file_system judges anything under 512 bytes as
  // None, so the larger of the two sizes is read.
  std::vector<uint8_t> boot(std::max<uint32_t>(512, v.sector_size()));
  if (auto st = v.read(0, boot); !st)
    return st.error();
  if (boot_sector_file_system(boot) != FileSystem::Ntfs)
    return fail(kInvalidFunction, volume_name(v) + ": not an NTFS volume");
  const uint64_t bps = le16(&boot[ntfs_boot::kBytesPerSector]);
  // This is the file system's own sector size, not the disk's. Refusing zero here also keeps the
  // divisions by bps below valid.
  if (!power_of_two(bps) || bps < 256 || bps > 4096)
    return corrupt(v, "bytes per sector " + std::to_string(bps));
  // Sectors per cluster: a count up to 128, above that 2 to the power of (256 - byte).
  const uint8_t spc_byte = boot[ntfs_boot::kSectorsPerCluster];
  // Byte 0xF4 (244) gives 2 to the power of 12, or 4096 sectors. Bytes 0x81 to 0xC0 would shift by
  // 64 or more, which is undefined, so the exponent stops at 63 and the size check refuses the
  // result. A byte of 0 stays 0 and is refused too.
  const uint64_t spc = spc_byte <= 0x80 ? spc_byte : uint64_t{1} << std::min(256 - spc_byte, 63);
  NtfsGeometry g;
  if (!power_of_two(spc) || spc > kMaxClusterBytes / bps)
    return corrupt(v, "sectors per cluster byte " + std::to_string(spc_byte));
  g.cluster_bytes = bps * spc;
  const uint64_t total = le64(&boot[ntfs_boot::kTotalSectors]);
  // Once the sectors fit the volume, a cluster number below the cluster count can be multiplied by
  // the cluster size without overflow.
  if (total == 0 || total > v.size() / bps)
    return corrupt(v, "total sectors " + std::to_string(total) + " do not fit the volume");
  // Rounds down: sectors at the end that do not fill a cluster belong to none. With 8 sectors per
  // cluster, 1003 sectors make 125 clusters and leave 3 over.
  g.clusters = total / spc;
  if (g.clusters == 0)
    return corrupt(v, "no whole cluster");
  g.mft_lcn = le64(&boot[ntfs_boot::kMftCluster]);
  if (g.mft_lcn >= g.clusters)
    return corrupt(v, "the MFT starts past the last cluster");
  // Record size: clusters per record when positive, else 2 to the power of its negation.
  const auto per_record = static_cast<int8_t>(boot[ntfs_boot::kClustersPerMftRecord]);
  // Stays 0 for a byte of 0 or a negation of 32 and more, which the check below refuses. A byte of
  // 0xF6 is -10 and gives 1024 bytes.
  uint64_t record = 0;
  if (per_record > 0)
    record = static_cast<uint64_t>(per_record) * g.cluster_bytes;
  else if (per_record < 0 && -per_record < 32)
    record = uint64_t{1} << -per_record;
  if (!power_of_two(record) || record < kNtfsFixupStride || record > kMaxRecordBytes)
    return corrupt(v, "MFT record size byte " + std::to_string(per_record));
  g.record_bytes = static_cast<uint32_t>(record);
  return g;
}

// Checks a record's "FILE" signature and puts back the bytes its update sequence array holds.
Status apply_fixups(const Volume &v, std::span<uint8_t> rec) {
  if (le32(&rec[ntfs_rec::kMagic]) != kNtfsFileMagic)
    return corrupt(v, "an MFT record without its FILE signature");
  const auto size = static_cast<uint32_t>(rec.size());
  // The array holds one check value plus one saved entry per stride, so a record of two strides
  // needs a count of 3. The layout is checked first because the removal below is not told the
  // buffer's size.
  if (le16(&rec[ntfs_rec::kUsaCount]) != size / kNtfsFixupStride + 1 ||
      !ntfs_fixup_layout_ok(rec.data(), size, kNtfsFixupStride))
    return corrupt(v, "an MFT record with a damaged update sequence array");
  if (!ntfs_fixup_remove(rec.data(), kNtfsFixupStride))
    return corrupt(v, "an MFT record torn in the middle of a write");
  return {};
}

// A stretch of clusters that lie together on the volume: vcn counts clusters from the start of the
// attribute's data, lcn from the start of the volume, and length is in clusters.
struct Run {
  uint64_t vcn = 0;
  uint64_t lcn = 0;
  uint64_t length = 0;
};

// The unnamed data attribute of a record: its bytes when resident, its runs otherwise.
struct DataAttribute {
  bool resident = false;
  std::vector<uint8_t> value;
  std::vector<Run> runs;
  uint64_t data_size = 0;
  uint64_t initialized_size = 0;
  // Lets read_data tell runs continued in another record from damage. find_data stops at the data
  // attribute, but NTFS orders attributes by type and the list (0x20) comes before data (0x80).
  bool record_has_list = false; // the record also has an attribute list
};

// Widens an n-byte little-endian two's complement number: the single byte 0xF0 is 240 with its top
// bit set and becomes -16. At 8 bytes there is nothing to extend and the shift would be undefined.
// n must be at least 1.
int64_t load_signed(const uint8_t *p, unsigned n) {
  uint64_t v = le_n(p, n);
  if (n < 8 && (v >> (8 * n - 1)) & 1)
    v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

// Decodes a run list that starts at `lowest` VCN. Holes are refused: neither $MFT nor $Bitmap
// may have one. Every run must lie inside the volume's clusters, and so must the VCNs.
Result<std::vector<Run>> decode_runs(const Volume &v, const NtfsGeometry &g,
                                     std::span<const uint8_t> list, uint64_t lowest) {
  std::vector<Run> runs;
  uint64_t vcn = lowest;
  // Each run stores its start as a signed distance from the previous run's start, so this carries
  // over from run to run; the first distance counts from 0.
  int64_t lcn = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    // The low half gives the width of the length, the high half that of the distance. Bytes 21 08
    // 00 10 11 04 F0 00 decode to 8 clusters at LCN 4096, then 4 clusters at 4096 - 16 = 4080,
    // with VCNs 0 and 8.
    const uint8_t head = list[pos];
    if (head == 0)
      return runs;
    const unsigned length_bytes = head & 0x0F;
    const unsigned offset_bytes = head >> 4;
    // Keeps both number reads below inside the list and within 8 bytes each.
    if (length_bytes == 0 || length_bytes > 8 || offset_bytes > 8 ||
        1 + length_bytes + offset_bytes > list.size() - pos)
      return corrupt(v, "a damaged run list");
    // NTFS marks a hole by leaving out the distance. This must come before load_signed, which
    // cannot take a width of 0.
    if (offset_bytes == 0)
      return corrupt(v, "a hole in the data runs of a system file");
    const uint64_t length = le_n(&list[pos + 1], length_bytes);
    const int64_t delta = load_signed(&list[pos + 1 + length_bytes], offset_bytes);
    // The order matters: lcn must be known not to be negative before the cast, and length not
    // above the cluster count before it is subtracted. With 1000 clusters, a run of 100 may start
    // at 900 at the latest.
    if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0 || length == 0 || length > g.clusters ||
        static_cast<uint64_t>(lcn) > g.clusters - length || vcn > g.clusters - length)
      return corrupt(v, "a data run outside the volume");
    runs.push_back({vcn, static_cast<uint64_t>(lcn), length});
    vcn += length;
    pos += 1 + length_bytes + offset_bytes;
  }
  return corrupt(v, "a run list without its end mark");
}

// Walks the attributes of an already fixed-up record and returns at the first unnamed data
// attribute; named streams are passed over.
Result<DataAttribute> find_data(const Volume &v, const NtfsGeometry &g,
                                std::span<const uint8_t> rec) {
  const uint32_t used = le32(&rec[ntfs_rec::kBytesInUse]);
  uint32_t at = le16(&rec[ntfs_rec::kAttrsOffset]);
  // Establishes that at is below used. Each length is later held to used - at, so that difference
  // never wraps.
  if (used > rec.size() || at < ntfs_rec::kHeaderSize || at >= used)
    return corrupt(v, "an MFT record with a damaged header");
  DataAttribute data;
  for (;;) {
    // Only the 4-byte type is required here, because the end mark has no full attribute header
    // after it.
    if (used - at < 4)
      return corrupt(v, "an MFT record without its end mark");
    const uint32_t type = le32(&rec[at]);
    if (type == kNtfsAttrEnd)
      break;
    if (used - at < ntfs_attr_hdr::kResidentSize)
      return corrupt(v, "an attribute past the record's end");
    const uint32_t length = le32(&rec[at + ntfs_attr_hdr::kLength]);
    // The minimum length also guarantees progress: a length of 0 would keep the loop on the same
    // attribute forever.
    if (length < ntfs_attr_hdr::kResidentSize || length > used - at || length % 8 != 0)
      return corrupt(v, "an attribute of a damaged length");
    const std::span<const uint8_t> attr = rec.subspan(at, length);
    if (type == kNtfsAttrAttributeList)
      data.record_has_list = true;
    if (type == kNtfsAttrData && attr[ntfs_attr_hdr::kNameLength] == 0) {
      if (attr[ntfs_attr_hdr::kNonResident] == 0) {
        const uint32_t size = le32(&attr[ntfs_attr_hdr::kValueLength]);
        const uint32_t offset = le16(&attr[ntfs_attr_hdr::kValueOffset]);
        if (offset > length || size > length - offset)
          return corrupt(v, "a resident value past its attribute");
        data.resident = true;
        data.value.assign(attr.begin() + offset, attr.begin() + offset + size);
        data.data_size = data.initialized_size = size;
        return data;
      }
      if (length < ntfs_attr_hdr::kNonResidentSize)
        return corrupt(v, "a non-resident attribute too short for its header");
      const uint64_t lowest = le64(&attr[ntfs_attr_hdr::kLowestVcn]);
      const uint32_t runs_at = le16(&attr[ntfs_attr_hdr::kRunsOffset]);
      if (runs_at < ntfs_attr_hdr::kNonResidentSize || runs_at >= length)
        return corrupt(v, "a run list outside its attribute");
      data.data_size = le64(&attr[ntfs_attr_hdr::kDataSize]);
      data.initialized_size = le64(&attr[ntfs_attr_hdr::kInitializedSize]);
      auto runs = decode_runs(v, g, attr.subspan(runs_at), lowest);
      if (!runs)
        return runs.error();
      data.runs = std::move(*runs);
      // A first VCN other than 0 means this record holds only a later piece of the data, and the
      // start lies elsewhere.
      if (lowest != 0)
        return fail(kNotSupported, volume_name(v) + ": data described through an attribute list");
      return data;
    }
    at += length;
  }
  // With an attribute list the data may be described in another record, so this is reported as
  // unsupported, not as damage.
  if (data.record_has_list)
    return fail(kNotSupported, volume_name(v) + ": data described through an attribute list");
  return corrupt(v, "a system file without its data");
}

// Reads `out.size()` bytes of a non-resident attribute's data from byte `offset` on.
Status read_data(const Volume &v, const NtfsGeometry &g, const DataAttribute &data, uint64_t offset,
                 std::span<uint8_t> out) {
  const uint64_t end = offset + out.size();
  uint64_t pos = offset;
  for (const Run &run : data.runs) {
    if (pos == end)
      break;
    // With 4096-byte clusters and the runs VCN 0 to 7 at LCN 4096 and VCN 8 on at LCN 4080,
    // reading 8192 bytes from offset 28672 takes one cluster at LCN 4103, then one at 4080.
    const uint64_t run_start = run.vcn * g.cluster_bytes;
    const uint64_t run_end = run_start + run.length * g.cluster_bytes;
    if (pos >= run_end)
      continue;
    // Stopping at a gap leaves pos short of end, so the caller gets an error and not bytes from
    // the wrong place.
    if (pos < run_start)
      break;
    const uint64_t n = std::min(run_end, end) - pos;
    if (auto st = read_bytes(v, run.lcn * g.cluster_bytes + (pos - run_start),
                             out.subspan(pos - offset, n));
        !st)
      return st;
    pos += n;
  }
  if (pos == end)
    return {};
  if (data.record_has_list)
    return fail(kNotSupported, volume_name(v) + ": data described through an attribute list");
  return corrupt(v, "data runs shorter than the data");
}

// MFT record `number`, fixed up, found through the $MFT's own runs.
Result<std::vector<uint8_t>> read_record(const Volume &v, const NtfsGeometry &g,
                                         const DataAttribute &mft, uint64_t number) {
  std::vector<uint8_t> rec(g.record_bytes);
  const uint64_t offset = number * g.record_bytes;
  // Runs cover whole clusters and can reach past the data, so the MFT's data size decides whether
  // the record exists.
  if (mft.data_size < offset + g.record_bytes)
    return corrupt(v, "an MFT too short for its system files");
  if (auto st = read_data(v, g, mft, offset, rec); !st)
    return st.error();
  if (auto st = apply_fixups(v, rec); !st)
    return st.error();
  // In use (flag bit 0) and a base record (no reference to another).
  if ((le16(&rec[ntfs_rec::kFlags]) & ntfs_rec::kInUse) == 0 ||
      le64(&rec[ntfs_rec::kBaseRecord]) != 0)
    return corrupt(v, "MFT record " + std::to_string(number) + " is not a base record in use");
  return rec;
}

} // namespace

Result<std::string> volume_file_system(char letter) {
  auto entry = letters::volume_of_letter(letter);
  if (!entry)
    return entry.error();
  // Only a partition has a disk and offset to name a gate by; other letters go straight to the
  // query.
  if (entry->kind == letters::VolumeEntry::Kind::Partition) {
    const std::string name = std::string(1, entry->letter) + ":";
    if (entry->file_system == FileSystem::BitLocker)
      return fail(kFveLockedVolume, name + " the BitLocker volume is locked");
    // Left before the volume is queried: the query may take the same gate to mount it.
    auto gate = VolumeGate::enter(entry->disk, entry->partition.offset);
    if (!gate)
      return gate.error();
    if (gate->volume_locked())
      return fail(kAccessDenied, name + " another handle holds the volume locked");
  }
  auto info = letters::volume_information(letter);
  if (!info)
    return info.error();
  return info->file_system;
}

Result<uint64_t> ntfs_cluster_count(const Volume &volume) {
  auto g = read_geometry(volume);
  if (!g)
    return g.error();
  return g->clusters;
}

// Follows a chain: the boot sector locates record 0, record 0 gives the MFT's runs, those lead to
// the $Bitmap record, and its data attribute holds the bits.
Result<ClusterBitmap> ntfs_cluster_bitmap(const Volume &volume) {
  auto g = read_geometry(volume);
  if (!g)
    return g.error();
  // Record 0 is the $MFT itself; its runs lead to every other record.
  std::vector<uint8_t> rec0(g->record_bytes);
  // Read directly by cluster number, because the runs read_record needs are inside this very
  // record.
  if (auto st = read_bytes(volume, g->mft_lcn * g->cluster_bytes, rec0); !st)
    return st.error();
  if (auto st = apply_fixups(volume, rec0); !st)
    return st.error();
  auto mft = find_data(volume, *g, rec0);
  if (!mft)
    return mft.error();
  // read_data works from runs, and a resident value has none.
  if (mft->resident)
    return corrupt(volume, "a resident $MFT");
  auto rec6 = read_record(volume, *g, *mft, kNtfsSysBitmap);
  if (!rec6)
    return rec6.error();
  auto data = find_data(volume, *g, *rec6);
  if (!data)
    return data.error();

  ClusterBitmap bitmap;
  bitmap.clusters = g->clusters;
  // One bit per cluster, rounded up to whole bytes: 1001 clusters need 126 bytes, and seven bits
  // of the last one stand for no cluster.
  const uint64_t need = (g->clusters + 7) / 8;
  // NTFS defines bytes past the initialized size as zero whatever the disk holds. Since read_data
  // returns the disk's bytes, the initialized part must cover all that is needed.
  if (data->data_size < need || data->initialized_size < need)
    return corrupt(volume, "$Bitmap is shorter than the volume's clusters");
  bitmap.bits.resize(need);
  if (data->resident) {
    std::copy_n(data->value.begin(), need, bitmap.bits.begin());
    return bitmap;
  }
  // Reads only the bytes the clusters need, even when $Bitmap is longer.
  if (auto st = read_data(volume, *g, *data, 0, bitmap.bits); !st)
    return st.error();
  return bitmap;
}

} // namespace plat::storage
