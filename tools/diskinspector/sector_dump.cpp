// DiskInspector's sector dump writer and dump file names.
#include "tools/diskinspector/sector_dump.h"

#include <cstdint>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "platform/prompt.h"
#include "tools/diskinspector/output_file.h"
#include "tools/diskinspector/text_format.h"

std::atomic<int32_t> DumpInProgress{0};

namespace {

constexpr const char *kCaption = "セクターダンプを出力";

// One sector as the text listing shows it: 16 bytes a line, an empty line after the sector.
std::string TextListing(const std::vector<uint8_t> &sector) {
  std::string out;
  out.reserve(sector.size() / 16 * 56 + 1);
  for (size_t line = 0; line < sector.size(); line += 16) {
    out += FormatText("%04X : ", static_cast<unsigned>(line));
    for (size_t i = line; i < line + 16 && i < sector.size(); ++i)
      out += FormatText("%02X ", sector[i]);
    out += '\n';
  }
  out += '\n';
  return out;
}

void Finish(DumpJob &job, const char *message, plat::Icon icon) {
  if (job.hasWindow) {
    if (message)
      plat::message(message, kCaption, icon);
    if (job.view)
      job.view->EnableSave(true);
  }
}

} // namespace

std::string DumpRangeRefusal(int32_t diskNumber, int64_t startSector, int64_t endSector,
                             uint32_t bytesPerSector) {
  uint32_t diskBytesPerSector = 0;
  uint64_t totalSectors = 0;
  if (GetDiskSectorInfo(diskNumber, &diskBytesPerSector, &totalSectors) != 1 ||
      diskBytesPerSector == 0)
    return FormatText("ディスク%dが存在しません。", static_cast<int>(diskNumber));
  if (bytesPerSector == 0)
    return kDumpRangeMessage;
  // The disk's size in the dump's own sectors (the size in bytes fits 64 bits); a partial last
  // sector cannot be read whole.
  const uint64_t sectors = totalSectors * diskBytesPerSector / bytesPerSector;
  if (startSector < 0 || endSector < startSector || static_cast<uint64_t>(endSector) >= sectors)
    return kDumpRangeMessage;
  return {};
}

int WriteSectorDump(DumpJob &job) {
  if (job.hasWindow && job.view)
    job.view->EnableSave(false);
  else if (!job.hasWindow)
    job.path = JoinPath(job.path, job.fileName);

  // Sectors past the end would read as zeros without end, and a range the disk does not have
  // is no dump of it: nothing is written then.
  constexpr uint64_t kHighest = static_cast<uint64_t>(INT64_MAX);
  const std::string refusal =
      job.startSector > kHighest || job.endSector > kHighest
          ? std::string(kDumpRangeMessage)
          : DumpRangeRefusal(job.diskNumber, static_cast<int64_t>(job.startSector),
                             static_cast<int64_t>(job.endSector), job.bytesPerSector);
  if (!refusal.empty()) {
    Finish(job, refusal.c_str(), plat::Icon::None);
    DumpInProgress = 0;
    return -2;
  }

  AtomicFile file;
  if (!file.Open(job.path)) {
    Finish(job, "保存先ファイルを開けませんでした。", plat::Icon::None);
    DumpInProgress = 0;
    return -1;
  }
  DumpInProgress = 1;
  const uint64_t total = job.endSector - job.startSector + 1;
  std::vector<uint8_t> sector(job.bytesPerSector);
  uint64_t done = 0;
  int shown = 0;
  bool stopped = false;
  for (uint64_t s = job.startSector;; ++s) {
    std::fill(sector.begin(), sector.end(), 0);
    if (!sector.empty())
      ReadSector(job.diskNumber, s, 1, sector.data(), job.bytesPerSector);
    bool ok = true;
    if (job.dumpType == kDumpText)
      ok = file.Write(TextListing(sector));
    else if (job.dumpType == kDumpRaw)
      ok = file.Write(std::span<const uint8_t>(sector));
    if (!ok)
      break;
    ++done;
    if (job.hasWindow) {
      const int percent = static_cast<int>(done * 100 / total);
      if (percent > shown) {
        shown = percent;
        if (job.view)
          job.view->SetProgress(percent);
      }
      if (DumpInProgress == 0) {
        stopped = true;
        break;
      }
    }
    if (s == job.endSector)
      break;
  }
  // A stopped dump keeps what it wrote; a failed write leaves no file at all.
  if (!file.Commit()) {
    Finish(job, "保存先ファイルを開けませんでした。", plat::Icon::None);
    DumpInProgress = 0;
    return -1;
  }
  if (stopped)
    Finish(job, "出力を停止しました。", plat::Icon::Info);
  else
    Finish(job, "ダンプを保存しました。", plat::Icon::Info);
  DumpInProgress = 0;
  return 0;
}

std::string DumpFileName(const std::string &modelText, uint64_t startSector, uint64_t endSector,
                         int32_t dumpType) {
  std::string name;
  for (char c : modelText) {
    const bool forbidden =
        (c >= 0 && c < 0x20) || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    name += forbidden ? '_' : c;
  }
  name += "_" + std::to_string(startSector);
  if (startSector != endSector)
    name += "-" + std::to_string(endSector);
  if (dumpType == kDumpText)
    name += ".txt";
  else if (dumpType == kDumpRaw)
    name += ".img";
  return name;
}
