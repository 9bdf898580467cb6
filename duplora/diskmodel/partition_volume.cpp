// CPartition: sector-widened byte transfers inside a lettered volume.
#include "duplora/diskmodel/partition_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/volume.h"

namespace {

// Alignment of the staging buffers: the largest sector size a device here has, which also
// satisfies any smaller sector size.
constexpr size_t kBufferAlignment = 4096;

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of a
// uint8_t[] pointer would use delete[] on it.
struct AlignedFree {
  void operator()(uint8_t *p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;

// Rounds the size up to a multiple of the alignment, which std::aligned_alloc asks for: 4097 bytes
// become 8192. A count within 4095 of the 64-bit limit wraps and rounds to 0, so it ends as null,
// like a request for no bytes.
AlignedBuffer AllocateAligned(uint64_t bytes) {
  const uint64_t rounded = (bytes + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  if (rounded == 0 || rounded > SIZE_MAX)
    return nullptr;
  return AlignedBuffer(
      static_cast<uint8_t *>(std::aligned_alloc(kBufferAlignment, static_cast<size_t>(rounded))));
}

// A code outside ASCII becomes 0 instead of being cut to its low byte, which could name another
// drive: 0x0143 would turn into 'C' (0x43).
char LetterOf(uint16_t letter) { return letter < 0x80 ? static_cast<char>(letter) : 0; }

} // namespace

struct CPartition::Span {
  AlignedBuffer data;
  uint64_t start = 0; // byte offset of the first sector inside the volume
  uint64_t size = 0;  // bytes of whole sectors
  uint64_t lead = 0;  // where the caller's range begins in `data`
};

CPartition::CPartition() = default;

CPartition::~CPartition() { Close(); }

int CPartition::Initialize(uint16_t letter) {
  m_DriveLetter = letter;
  const char c = LetterOf(letter);
  auto volume = plat::storage::Volume::open(c, plat::storage::OpenOptions{.write = true});
  if (!volume)
    return 0;
  const int disk = volume->disk_number();
  if (disk < 0) {
    plat::message("STORAGE_DEVICE_NUMBER error " + std::to_string(plat::kInvalidFunction) + ".", "",
                  plat::Icon::None);
    return 0;
  }
  const uint64_t offset = volume->disk_offset();
  const uint64_t length = volume->size();
  m_VolumeInfoValid = plat::letters::volume_information(c).ok() ? 1 : 0;
  auto geometry = volume->geometry();
  if (!geometry)
    return 0;
  // Stored only after the device number and the geometry have been answered, so a failed call
  // leaves these five fields as they were.
  m_DiskNumber = static_cast<uint32_t>(disk);
  m_BytesPerSector = geometry->bytes_per_sector;
  m_StartingOffset = offset;
  m_PartitionLength = length;
  m_BaseOffset = 0;
  return 1;
}

int CPartition::Open(uint16_t letter) {
  if (letter == 0)
    return 0;
  Close();
  auto volume =
      plat::storage::Volume::open(LetterOf(letter), plat::storage::OpenOptions{.write = true});
  if (!volume)
    return 0;
  m_hHandle = std::make_unique<plat::storage::Volume>(std::move(*volume));
  return 1;
}

void CPartition::Close() { m_hHandle.reset(); }

int CPartition::ReadSpan(uint64_t offset, unsigned length, Span &span) {
  const uint64_t b = m_BytesPerSector;
  if (!m_hHandle || b == 0)
    return 0;
  // The sum would wrap to a low address and the transfer would land near the start of the volume.
  if (offset > UINT64_MAX - m_BaseOffset)
    return 0;
  const uint64_t at = offset + m_BaseOffset;
  // With 512-byte sectors, at = 1000 and length = 100: lead is 488, start is 512, and 588 bytes
  // round up to 1024, which are sectors 1 and 2.
  span.lead = at % b;
  span.start = at - span.lead;
  // Exactly the sectors the range touches; at least one, as an empty range still names one.
  const uint64_t bytes = span.lead + length;
  span.size = bytes == 0 ? b : (bytes + b - 1) / b * b;
  span.data = AllocateAligned(span.size);
  if (!span.data)
    return 0;
  return m_hHandle->read(span.start, {span.data.get(), static_cast<size_t>(span.size)}).ok() ? 1
                                                                                             : 0;
}

int CPartition::Read(uint64_t offset, unsigned bufferSize, void *buffer, unsigned length) {
  if (!m_hHandle)
    return 0;
  if (length > bufferSize)
    length = bufferSize;
  if (length != 0 && buffer == nullptr)
    return 0;
  Span span;
  if (!ReadSpan(offset, length, span))
    return 0;
  if (length != 0)
    std::memcpy(buffer, span.data.get() + span.lead, length);
  return 1;
}

int CPartition::Write(uint64_t offset, unsigned bufferSize, const void *source, unsigned length) {
  if (!m_hHandle)
    return 0;
  if (length > bufferSize)
    length = bufferSize;
  if (length != 0 && source == nullptr)
    return 0;
  // The sectors are read even when the range covers them completely. A failed read therefore ends
  // the call before anything on the volume has changed.
  Span span;
  if (!ReadSpan(offset, length, span))
    return 0;
  if (length != 0)
    std::memcpy(span.data.get() + span.lead, source, length);
  // Writes back the whole span, so the bytes before `lead` and after the range are the ones just
  // read. Another writer changing them between the two transfers would be overwritten, which
  // holding the volume lock prevents.
  auto written = m_hHandle->write(span.start, {span.data.get(), static_cast<size_t>(span.size)});
  if (!written.ok()) {
    std::fputs("dwResult=WriteFile(m_hHandle,pBufferTmp,dwOffstartPlusLen,&dwByteRead,NULL);\r\n",
               stdout);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}

int CPartition::LockVolume() {
  if (!m_hHandle)
    return 0;
  if (m_hHandle->lock().ok())
    return 1;
  plat::sleep_ms(1000);
  if (m_hHandle->lock().ok())
    return 1;
  // Dropping the handle makes later Read and Write calls fail until Open is called again, so a
  // caller that ignores the 0 cannot go on writing to an unlocked volume.
  Close();
  return 0;
}

int CPartition::UnlockVolume() {
  if (!m_hHandle)
    return 1;
  return m_hHandle->unlock().ok() ? 1 : 0;
}
