// DiskInspector's sector read check: partition rows, the reading worker and the close handling.
#include "tools/diskinspector/read_check.h"

#include <algorithm>
#include <cinttypes>

#include "platform/clock.h"
#include "platform/prompt.h"
#include "tools/common/work_pace.h"
#include "tools/diskinspector/text_format.h"

// Carries the outcome of a run from the worker thread to ReadCheckClose(). It must be
// kReadCheckNone when a run starts: ReadCheckThread() sets finished only if it still finds that
// value, and ReadCheckClose() reports the end and clears it for the next run.
std::atomic<int32_t> ReadCheckStatus{kReadCheckNone};
// Neither the worker nor ReadCheckClose() puts this back to 0; a run started while it is 1 is
// cancelled at its first block.
std::atomic<int32_t> ReadCheckStop{0};

namespace {

constexpr const char *kCaption = "ディスクのセクター読み取り検査";

std::string MbrTypeName(uint8_t type) {
  switch (type) {
  case 0x04:
  case 0x06:
  case 0x14:
  case 0x16:
    return "FAT16";
  case 0x05:
  case 0x0F:
    return "拡張領域";
  case 0x07:
  case 0x17:
    return "NTFS";
  case 0x0B:
  case 0x0C:
  case 0x1B:
  case 0x1C:
    return "FAT32";
  default:
    return "その他";
  }
}

// The boot sector names the file system first. For an MBR entry the type byte names it when the
// boot sector gives code 0, so type 0x07 then reads "NTFS [0x07]"; the GPT reserved and EFI
// partitions are named by their entry instead.
std::string FileSystemText(int disk, uint64_t start, const SK_PARTITION_INFORMATION_EX &e) {
  int bitLocker = 0;
  const int code = GetDrivefileSystemFromStartSec(disk, start, nullptr, nullptr, &bitLocker);
  const char *known = BootSectorFsName(code);
  std::string name = known ? known : "その他";
  if (IsMbrEntry(e)) {
    if (code == 0)
      name = MbrTypeName(e.Mbr.PartitionType);
    name += FormatText(" [0x%02X]", e.Mbr.PartitionType);
  } else if (GptNameIs(e, kMsrName)) {
    name = "GPT予約領域";
  } else if (GptNameIs(e, kEspName)) {
    name = "EFIシステム領域";
  }
  if (bitLocker == 1)
    name += " [BitLocker]";
  return name;
}

// "(C:)ドライブ..." for a row with a letter, "ドライブ [開始セクター : n] ..." otherwise.
std::string PartitionLine(char c, uint64_t start, const char *withLetter, const char *withStart) {
  // A drive text that starts with '*' is an active partition without a letter; the start sector
  // identifies it instead.
  if (c != 0 && c != '*')
    return FormatText(withLetter, c);
  return FormatText(withStart, static_cast<int64_t>(start));
}

} // namespace

std::vector<ReadCheckRow> FillReadCheckList(const DiskSurvey &survey, int diskNumber) {
  std::vector<ReadCheckRow> rows;
  const DiskInfoRecord *disk = survey.FindDisk(diskNumber);
  if (!disk || !disk->layout)
    return rows;
  const uint32_t b = disk->bytesPerSector;
  for (const SK_PARTITION_INFORMATION_EX &e : disk->layout->entries) {
    if (e.StartingOffset == 0 && e.PartitionLength == 0)
      continue;
    ReadCheckRow row;
    row.entry = e;
    const uint64_t start = EntryStartSector(e, b);
    if (const DriveLetterRecord *l = survey.LetterAt(diskNumber, start))
      row.drive = FormatText("%c:", l->letter);
    if (IsMbrEntry(e) && e.Mbr.BootIndicator)
      row.drive += "*";
    row.fileSystem = FileSystemText(diskNumber, start, e);
    row.sizeMb = FormatText("%" PRId64 " MB", e.PartitionLength / 1048576);
    row.usedMb = row.sizeMb;
    row.startSector = FormatText("%" PRId64, static_cast<int64_t>(start));
    row.endSector = FormatText("%" PRId64, static_cast<int64_t>(EntryEndSector(e, b)));
    row.sectorCount = FormatText("%" PRId64, static_cast<int64_t>(EntryLengthSectors(e, b)));
    rows.push_back(std::move(row));
  }
  return rows;
}

void ReadCheckThread(ReadCheckParams &params) {
  ReadCheckView *view = params.view;
  auto log = [view](const std::string &line) {
    if (view)
      view->AppendLog(line);
  };
  auto progress = [view](int percent) {
    if (view)
      view->SetProgress(percent);
  };
  const DiskInfoRecord *disk = params.survey ? params.survey->FindDisk(params.diskNumber) : nullptr;
  const uint32_t bps = disk ? disk->bytesPerSector : 0;
  // A block size of 0 would never advance the loop below, and a sector size of 0 would leave the
  // buffer empty.
  if (!disk || !disk->layout || bps == 0 || params.blockSize == 0) {
    // What the end's "error" line stands for.
    log(FormatText("ディスク %d のパーティション情報を取得できません。", params.diskNumber));
    ReadCheckStatus = kReadCheckError;
    return;
  }
  std::vector<uint8_t> buffer(params.blockSize * bps);
  for (const ReadCheckRow &row : params.ticked) {
    const uint64_t start = EntryStartSector(row.entry, bps);
    const uint64_t length = EntryLengthSectors(row.entry, bps);
    const char c = row.drive.empty() ? 0 : row.drive[0];
    log(PartitionLine(c, start, "(%c:)ドライブのセクター読み取り検査をしています...",
                      "ドライブ [開始セクター : %" PRId64
                      "] のセクター読み取り検査をしています..."));
    progress(0);
    uint64_t done = 0;
    int shown = 0;
    WorkPace pace;
    pace.Report(0, SteadyNowMs());
    uint64_t blocks = 0;
    // A partition of length n covers start .. start + n - 1; one of length 0 has no sectors.
    for (uint64_t s = start; s - start < length;) {
      // The retries of a failed block run through before the next poll, so a stop can wait for up
      // to blockSize single reads.
      if (ReadCheckStop != 0) {
        ReadCheckStatus = kReadCheckCancelled;
        return;
      }
      // s - start is what has been covered so far; comparing that with length avoids forming start
      // + length, which could wrap. A length of 100 gives blocks of 64 and 36.
      const uint64_t n = std::min(params.blockSize, length - (s - start));
      if (blocks % 1000 == 0 && view)
        view->SetSectorText(FormatText("検査中のセクター : %" PRId64, static_cast<int64_t>(s)));
      ++blocks;
      if (ReadSector(params.diskNumber, s, n, buffer.data(), bps) != 1) {
        // A failed block does not tell which sector is bad, so its sectors are tried singly; those
        // that read on their own are not counted.
        for (uint64_t one = s; one < s + n; ++one)
          if (ReadSector(params.diskNumber, one, 1, buffer.data(), bps) != 1) {
            log(FormatText("セクターの読み込みエラー : セクター %" PRId64,
                           static_cast<int64_t>(one)));
            ++params.unreadable;
          }
      }
      done += n;
      const int percent = static_cast<int>(done * 100 / length);
      // The bar and the time left change only when the whole percentage rises, at most 100 times a
      // partition however many blocks it has.
      if (percent > shown) {
        shown = percent;
        progress(percent);
        pace.Report(done, SteadyNowMs());
        if (const auto left = pace.LeftMs(length); left && view)
          view->SetTimeLeft(HoursMinutesSeconds(*left));
      }
      s += n;
    }
    log(PartitionLine(c, start, "(%c:)ドライブの検査が完了しました。",
                      "ドライブ [開始セクター : %" PRId64 "] の検査が完了しました。"));
    // A partition of length 0 skips the loop, so this is what brings its bar to 100.
    progress(100);
    if (view)
      view->SetTimeLeft(HoursMinutesSeconds(0));
    plat::sleep_ms(1000);
  }
  if (ReadCheckStatus == kReadCheckNone)
    ReadCheckStatus = kReadCheckFinished;
}

ReadCheckCloseAction ReadCheckClose(bool workerRunning, ReadCheckView *view, uint64_t unreadable) {
  // Taken once, so a worker that changes the status meanwhile cannot mix two outcomes in one call;
  // the return value also needs it after the status is cleared.
  const int32_t status = ReadCheckStatus;
  struct End {
    const char *text;
    plat::Icon icon;
  };
  const End ends[] = {
      {"エラーが発生したため、ハードディスクの読み取り検査を中断しました。", plat::Icon::Error},
      {"ハードディスクの読み取り検査をキャンセルしました。", plat::Icon::None},
      {"ハードディスクの読み取り検査が終了しました", plat::Icon::Info},
  };
  // A posted end wins over workerRunning, as the thread sets its status shortly before it returns.
  if (status >= kReadCheckError && status <= kReadCheckFinished) {
    // Statuses 1 to 3 index ends from 0, so the table must follow the order of the enum:
    // cancelled, 2, takes ends[1].
    const End &end = ends[status - 1];
    if (view)
      view->AppendLog(end.text);
    if (status == kReadCheckFinished) {
      // What the check found, so the user need not count the lines above.
      const std::string found = unreadable == 0
                                    ? std::string("読み込みエラーのセクターはありませんでした。")
                                    : FormatText("読み込みエラーのセクター : %" PRId64 " 個",
                                                 static_cast<int64_t>(unreadable));
      if (view)
        view->AppendLog(found);
      plat::message(std::string(end.text) + "\n\n" + found, kCaption,
                    unreadable == 0 ? end.icon : plat::Icon::Warning);
    } else {
      plat::message(end.text, kCaption, end.icon);
    }
  } else if (workerRunning) {
    if (plat::ask("検査をキャンセルしますか？", kCaption, plat::Buttons::YesNo,
                  plat::Icon::Question, plat::Answer::Yes) == plat::Answer::Yes)
      ReadCheckStop = 1;
    // Either answer leaves the status alone. After a Yes the worker still has to notice the stop,
    // and a later call shows how the run ended.
    return ReadCheckCloseAction::Stay;
  }
  if (view) {
    if (status != kReadCheckFinished) {
      view->SetProgress(0);
      view->SetTimeLeft("");
    }
    view->SetSectorText("");
  }
  ReadCheckStatus = kReadCheckNone;
  // A run that has ended gives Reset, so ending the dialog after it takes another call.
  return status == kReadCheckNone ? ReadCheckCloseAction::End : ReadCheckCloseAction::Reset;
}
