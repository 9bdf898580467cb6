// The boot sector view's model: labels, values and shown fields of one boot sector.
#include "tools/diskinspector/boot_sector_view.h"

#include <cstring>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "tools/diskinspector/boot_sector_fields.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Bytes 0 to 255 as the code points they stand for.
std::string Latin1ToUtf8(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The view's own label of a field: FAT tables pad the number to two places, and the FAT16
// table words rows 3 and 4 its own way.
std::string ViewLabel(int fsCode, const BootField &f) {
  const bool fat = fsCode >= 2 && fsCode <= 4;
  const char *label = f.label;
  if (fsCode == 3 || fsCode == 4) {
    if (f.number == 3)
      label = "１セクタあたりのバイトー数";
    else if (f.number == 4)
      label = "１クラスタあたりのセクター数";
  }
  return FormatText(fat ? "%2d. %s" : "%d. %s", f.number, label);
}

} // namespace

BootSectorPage BootSectorPageFor(int fsCode, std::span<const uint8_t> sector) {
  BootSectorPage page;
  const std::vector<BootField> fields = BootSectorFields(fsCode, sector);
  if (fields.empty())
    return page;
  for (const BootField &f : fields) {
    const size_t at = static_cast<size_t>(f.number - 1);
    if (at >= page.labels.size())
      continue;
    page.labels[at] = ViewLabel(fsCode, f);
    page.values[at] = f.chars ? Latin1ToUtf8(f.value) : f.value;
  }
  page.rows = static_cast<int>(fields.size());
  for (size_t i = 0; i < page.valueShown.size(); ++i)
    page.valueShown[i] = static_cast<int>(i) < page.rows;
  return page;
}

BootSectorPage ShowBootSector(int diskNumber, uint64_t startSector, uint32_t bytesPerSector) {
  if (bytesPerSector < 512 || bytesPerSector > (1u << 16))
    return {};
  std::vector<uint8_t> sector(bytesPerSector, 0);
  if (ReadSector(diskNumber, startSector, 1, sector.data(), bytesPerSector) != 1)
    return {};
  const int code =
      GetDrivefileSystemFromStartSec(diskNumber, startSector, nullptr, nullptr, nullptr);
  return BootSectorPageFor(code, sector);
}
