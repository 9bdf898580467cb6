// Small NTFS helpers: residency and version queries, VCN mapping, raw record search, time
// conversion, index names and reverse name conversions.
#include <cstring>

#include "libs/volumelib/ntfs_core.h"
#include "libs/volumelib/ntfs_layout.h"
#include "libs/volumelib/volume_host.h"

namespace {
// Seconds between 1601-01-01, where NTFS time starts, and the Unix epoch of 1970.
constexpr int64_t kNtToUnixSeconds = 11644473600;
}

// Answers 1 or 0, or NTFS_EINVAL when the attribute is missing; in that case `size` is left
// unwritten. `size` may be null.
int ntfs_attr_is_resident(ntfs_ino *ino, uint32_t type, const char *name, int64_t *size) {
  ntfs_attr_desc *a = ntfs_find_attr(ino, type, name);
  if (!a)
    return NTFS_EINVAL;
  if (size)
    *size = a->size;
  return a->resident ? 1 : 0;
}

// Packs the version as major << 8 | minor, so NTFS 3.1 comes back as 0x0301.
int ntfs_get_volume_version(ntfs_vol *vol) {
  ntfs_ino ino{};
  if (ntfs_open_inode(&ino, vol, kNtfsSysVolume))
    return NTFS_EINVAL;
  ntfs_attr_desc *info = ntfs_find_attr(&ino, vol->at_volume_information, nullptr);
  int result = NTFS_EINVAL;
  // The two version bytes sit at offsets 8 and 9 of the value, so a shorter one cannot be read.
  if (info && info->resident && info->size >= 10)
    result = (info->value[ntfs_vinfo::kMajorVersion] << 8) | info->value[ntfs_vinfo::kMinorVersion];
  else
    ntfs_error("Volume information attribute is not resident!\n");
  ntfs_clear_inode(&ino);
  return result;
}

uint64_t ntfs_boot_cluster_count(const uint8_t *boot) {
  return boot[ntfs_boot::kSectorsPerCluster]
             ? ntfs_get64(boot, ntfs_boot::kTotalSectors) / boot[ntfs_boot::kSectorsPerCluster]
             : 0;
}

// Walks the runs, with `v` as the first VCN of the current one. With runs of 4 clusters at 100 and
// 8 at 500, VCN 6 falls in the second (v = 4) and gives 502. Holes, VCNs outside the runs,
// resident data and data with any flag set give -1.
int64_t ntfs_vcn_to_lcn(ntfs_ino *ino, int64_t vcn) {
  ntfs_attr_desc *data = ntfs_find_attr(ino, ino->vol->at_data, nullptr);
  if (!data || data->resident || data->flags)
    return -1;
  int64_t v = 0;
  for (uint32_t i = 0; i < data->run_count; ++i) {
    const ntfs_run_entry &run = data->runs[i];
    if (vcn >= v && vcn < v + run.length)
      return run.cluster < 0 ? -1 : run.cluster + (vcn - v);
    v += run.length;
  }
  return -1;
}

// Returns the attribute's offset in the record, or 0 for not found, which no match can have
// because the walk starts at 24 or above. A null name matches only an unnamed attribute.
uint32_t ntfs_find_attr_in_record(const uint8_t *record, uint32_t size, uint32_t type,
                                  const char *name) {
  uint32_t limit = ntfs_get32(record, ntfs_rec::kBytesInUse);
  if (limit > size)
    limit = size;
  size_t namelen = name ? strlen(name) : 0;
  for (uint32_t off = ntfs_get16(record, ntfs_rec::kAttrsOffset);
       off >= 24 && off + ntfs_attr_hdr::kHeaderSize <= limit;) {
    uint32_t t = ntfs_get32(record, off), len = ntfs_get32(record, off + ntfs_attr_hdr::kLength);
    // A length below the header size could stall the walk, and one past the limit would lead it
    // out of the record.
    if (t == kNtfsAttrEnd || len < ntfs_attr_hdr::kHeaderSize || len > limit - off)
      break;
    if (t == type && record[off + ntfs_attr_hdr::kNameLength] == namelen) {
      uint32_t name_off = ntfs_get16(record, off + ntfs_attr_hdr::kNameOffset);
      bool same = name_off + namelen * 2 <= len;
      for (size_t k = 0; same && k < namelen; ++k)
        same = ntfs_get16(record, off + name_off + k * 2) == static_cast<unsigned char>(name[k]);
      if (same)
        return off;
    }
    off += len;
  }
  return 0;
}

// Whole seconds only: the division drops the 100 ns remainder.
int64_t ntfs_nt_to_unix(uint64_t nt_time) {
  return static_cast<int64_t>(nt_time / 10000000) - kNtToUnixSeconds;
}

uint64_t ntfs_unix_to_nt(int64_t seconds) {
  return static_cast<uint64_t>(seconds + kNtToUnixSeconds) * 10000000ull;
}

// Leading zeros are skipped, so type 0x30 gives "$I30" and type 0 gives "$I0". `out` needs room
// for 11 units: the prefix, eight digits and the terminator.
int ntfs_index_name(uint32_t type, char16_t *out) {
  static const char kHex[] = "0123456789ABCDEF";
  int n = 0;
  out[n++] = u'$';
  out[n++] = u'I';
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    uint32_t digit = (type >> shift) & 15;
    if (digit || started || shift == 0) {
      out[n++] = static_cast<char16_t>(kHex[digit]);
      started = true;
    }
  }
  out[n] = 0;
  return n;
}

// `*out` is set only on success, and the caller then owns the buffer.
int ntfs_utf16_to_latin1(const char16_t *name, int length, char **out) {
  auto *s = static_cast<char *>(ntfs_alloc_bytes(static_cast<uint64_t>(length) + 1));
  if (!s)
    return NTFS_CONV_NOMEM;
  for (int i = 0; i < length; ++i) {
    if (name[i] > 255) {
      ntfs_free(s);
      return NTFS_CONV_BAD;
    }
    s[i] = static_cast<char>(name[i]);
  }
  *out = s;
  return NTFS_CONV_OK;
}

// One UTF-16 unit takes at most three bytes, hence the allocation; U+20AC becomes E2 82 AC.
int ntfs_utf16_to_utf8(const char16_t *name, int length, char **out) {
  auto *s = static_cast<char *>(ntfs_alloc_bytes(static_cast<uint64_t>(length) * 3 + 1));
  if (!s)
    return NTFS_CONV_NOMEM;
  int n = 0;
  for (int i = 0; i < length; ++i) {
    uint32_t c = name[i];
    // An embedded zero would cut the C string short, so the name is refused.
    if (c == 0) {
      ntfs_free(s);
      return NTFS_CONV_BAD;
    }
    if (c < 0x80) {
      s[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      s[n++] = static_cast<char>(0xC0 | (c >> 6));
      s[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s[n++] = static_cast<char>(0xE0 | (c >> 12));
      s[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *out = s;
  return NTFS_CONV_OK;
}
