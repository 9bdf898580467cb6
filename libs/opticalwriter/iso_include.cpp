// In-place append of a file to an ISO 9660 image's root directory.
#include "libs/opticalwriter/iso_include.h"
#include "platform/bytes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <span>
#include <sys/stat.h>

#include "platform/clock.h"
#include "platform/file.h"

namespace opticalwriter {

namespace {

using plat::le16;
using plat::le32;

// Whole transfers only: a short read or write counts as a failure.
bool ReadAt(const plat::File &file, void *buf, size_t n, uint64_t offset) {
  return file.read_at(offset, std::span(static_cast<uint8_t *>(buf), n)).ok();
}

bool WriteAt(plat::File &file, const void *buf, size_t n, uint64_t offset) {
  return file.write_at(offset, std::span(static_cast<const uint8_t *>(buf), n)).ok();
}

uint32_t Be32(const uint8_t *p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>(p[1] | p[0] << 8); }

// A both-endian 32-bit field (little-endian form, then big-endian); nullopt-like false when
// the two forms disagree.
bool Both32(const uint8_t *p, uint32_t *value) {
  *value = le32(p);
  return Be32(p + 4) == *value;
}

void PutBoth32(uint8_t *p, uint32_t v) {
  plat::put_le32(p, v);
  for (int i = 0; i < 4; ++i)
    p[7 - i] = p[i];
}

// A directory record's file identifier without its ";version" part.
std::string IdentifierOf(const uint8_t *record) {
  std::string id(reinterpret_cast<const char *>(record + 33), record[32]);
  if (size_t semi = id.find(';'); semi != std::string::npos)
    id.resize(semi);
  return id;
}

struct Volume {
  uint32_t spaceSize = 0;  // V, sectors
  uint64_t rootPos = 0;    // R, bytes
  uint32_t rootLength = 0; // D, bytes
};

// Reads and checks the primary volume descriptor and the root's own record.
bool ReadVolume(const plat::File &fd, uint64_t fileSize, Volume *vol) {
  std::array<uint8_t, kIsoSector> pvd{};
  if (!ReadAt(fd, pvd.data(), pvd.size(), kPvdOffset))
    return false;
  if (pvd[0] != 1 || std::memcmp(&pvd[1], "CD001", 5) != 0 || pvd[6] != 1)
    return false;
  if (!Both32(&pvd[80], &vol->spaceSize))
    return false;
  if (le16(&pvd[128]) != kIsoSector || Be16(&pvd[130]) != kIsoSector)
    return false;
  const uint8_t *root = &pvd[156];
  uint32_t extent = 0, length = 0;
  if (root[0] != 34 || root[32] != 1 || !(root[25] & 0x02) || !Both32(root + 2, &extent) ||
      !Both32(root + 10, &length))
    return false;
  if (extent <= 16 || length == 0 || length % kIsoSector != 0)
    return false;
  if (uint64_t(extent) + length / kIsoSector > vol->spaceSize)
    return false;
  if (uint64_t(vol->spaceSize) * kIsoSector > fileSize)
    return false;
  vol->rootPos = uint64_t(extent) * kIsoSector;
  // The root's "." record carries the length the scan goes by; it must match the descriptor.
  std::array<uint8_t, 34> dot{};
  if (!ReadAt(fd, dot.data(), dot.size(), vol->rootPos))
    return false;
  uint32_t dotExtent = 0, dotLength = 0;
  if (dot[0] < 34 || dot[32] != 1 || dot[33] != 0 || !Both32(&dot[2], &dotExtent) ||
      !Both32(&dot[10], &dotLength) || dotExtent != extent || dotLength != length)
    return false;
  vol->rootLength = length;
  return true;
}

// Walks the root's records sector by sector, checking each one. *end receives the byte
// position after the last record of the last sector. False for a malformed record or when
// `name` is already there.
bool ScanRoot(const plat::File &fd, const Volume &vol, const std::string &name, uint64_t *end) {
  std::array<uint8_t, kIsoSector> sector{};
  uint32_t sectors = vol.rootLength / kIsoSector;
  for (uint32_t s = 0; s < sectors; ++s) {
    uint64_t base = vol.rootPos + uint64_t(s) * kIsoSector;
    if (!ReadAt(fd, sector.data(), sector.size(), base))
      return false;
    size_t off = 0;
    while (off < kIsoSector && sector[off] != 0) {
      size_t len = sector[off];
      if (len < 34 || off + len > kIsoSector || size_t(33) + sector[off + 32] > len)
        return false;
      if (IdentifierOf(&sector[off]) == name)
        return false;
      off += len;
    }
    if (s + 1 == sectors)
      *end = base + off;
  }
  return true;
}

} // namespace

bool IncludeFileInIso(const std::string &isoPath, const std::string &filePath) {
  // A read-only image is made writable first, keeping its other permission bits.
  if (auto st = plat::file_status(isoPath); st && !(st->mode & S_IWUSR))
    (void)plat::set_permissions(isoPath, st->mode | S_IWUSR);

  auto opened = plat::File::open(isoPath, plat::FileAccess::ReadWrite);
  if (!opened)
    return false;
  plat::File &image = *opened;
  auto st = image.status();
  if (!st || !st->regular)
    return false;
  Volume vol;
  if (!ReadVolume(image, st->size, &vol))
    return false;

  size_t slash = filePath.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return false;
  std::string name = filePath.substr(slash + 1);
  if (name.empty() || name.size() > kMaxIncludedName)
    return false;
  for (char &c : name)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  const size_t n = name.size();
  const size_t recordLength = 33 + n + (n % 2 == 0 ? 1 : 0);

  auto source = plat::File::open(filePath, plat::FileAccess::Read);
  if (!source)
    return false;
  auto sst = source->status();
  if (!sst || !sst->regular)
    return false;
  const uint64_t size = sst->size;
  const uint64_t dataSectors = (size + kIsoSector - 1) / kIsoSector;
  if (size > UINT32_MAX || vol.spaceSize + dataSectors > UINT32_MAX)
    return false;

  uint64_t p = 0;
  if (!ScanRoot(image, vol, name, &p) || p == vol.rootPos)
    return false;
  // A record never crosses a sector boundary, and the root is not extended.
  if ((p % kIsoSector) + recordLength > kIsoSector)
    return false;

  std::vector<uint8_t> record(recordLength, 0);
  record[0] = static_cast<uint8_t>(recordLength);
  PutBoth32(&record[2], vol.spaceSize);
  record[28] = 1; // volume sequence number 1, both-endian
  record[31] = 1;
  record[32] = static_cast<uint8_t>(n);
  std::memcpy(&record[33], name.data(), n);
  if (!WriteAt(image, record.data(), record.size(), p))
    return false;

  const uint64_t dataPos = uint64_t(vol.spaceSize) * kIsoSector;
  std::array<uint8_t, kIsoSector> chunk{};
  uint64_t copied = 0;
  while (copied < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kIsoSector, size - copied));
    auto r = source->read_some(std::span(chunk).first(want));
    if (!r)
      return false;
    if (*r == 0)
      break; // the file shrank meanwhile: record what was there
    if (!WriteAt(image, chunk.data(), *r, dataPos + copied))
      return false;
    copied += *r;
  }

  uint8_t length[8];
  PutBoth32(length, static_cast<uint32_t>(copied));
  if (!WriteAt(image, length, sizeof length, p + 10))
    return false;
  if (copied % kIsoSector != 0) {
    std::array<uint8_t, kIsoSector> zeros{};
    size_t pad = kIsoSector - copied % kIsoSector;
    if (!WriteAt(image, zeros.data(), pad, dataPos + copied))
      return false;
  }

  plat::SystemTime now = plat::now_local();
  uint8_t date[7] = {static_cast<uint8_t>(now.year - 1900),
                     static_cast<uint8_t>(now.month),
                     static_cast<uint8_t>(now.day),
                     static_cast<uint8_t>(now.hour),
                     static_cast<uint8_t>(now.minute),
                     static_cast<uint8_t>(now.second),
                     0};
  if (!WriteAt(image, date, sizeof date, p + 18))
    return false;

  uint8_t space[8];
  PutBoth32(space, static_cast<uint32_t>(vol.spaceSize + (copied + kIsoSector - 1) / kIsoSector));
  return WriteAt(image, space, sizeof space, kVolumeSpaceSizeOffset);
}

} // namespace opticalwriter
