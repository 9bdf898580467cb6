// MirrorWizard's clone workers: disk to disks, disk to image file, image file to disks.
#include "tools/mirrorwizard/clone_engine.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <vector>

#include "libs/sectorkit/sectorkit.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/prompt.h"
#include "tools/mirrorwizard/rawgate.h"

namespace stdfs = std::filesystem;

// Returns a copy made under the lock, so a reader keeps a steady snapshot while a worker goes on
// adding lines.
std::string CloneLog::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

// Takes the same lock under which AppendLogLine calls the observer, so once this returns the
// former observer is neither running nor called again.
void CloneLog::SetObserver(std::function<void(const std::string &)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::string CloneLog::Cause() const {
  std::lock_guard lock(mutex_);
  return cause_;
}

// The first line noted wins until ClearCause, since later errors often follow from the first one.
void CloneLog::NoteCause(const std::string &line) {
  std::lock_guard lock(mutex_);
  if (cause_.empty())
    cause_ = line;
}

// Empties only the cause, so the next noted line can become it; the log text stays.
void CloneLog::ClearCause() {
  std::lock_guard lock(mutex_);
  cause_.clear();
}

// A null log is allowed and drops the line. Lines are joined with a break between them, so the
// text never ends in one added here. The observer gets the whole text, not just the new line, and
// runs with the lock held: calls arrive in order, but a slow observer holds up other users of the
// log.
void AppendLogLine(const std::string &line, CloneLog *log) {
  if (!log)
    return;
  std::lock_guard lock(log->mutex_);
  log->text_ = log->text_.empty() ? line : log->text_ + "\r\n" + line;
  if (log->observer_)
    log->observer_(log->text_);
}

// Pointers are dropped, not freed: the log, the disk records and the error option belong to the
// caller.
void CloneJob::Reset() {
  log = nullptr;
  sourceDisk = 0;
  targets.fill(0);
  imagePath.clear();
  disks = nullptr;
  diskCount = 0;
  blockSectors = 0;
  currentSector = 0;
  lastSector = 0;
  cancelRequest = 0;
  // Needed before a job is used again: CloneRun::Finish replaces only kCloneRunning, so an old
  // result would otherwise outlive the new run.
  result = kCloneRunning;
  errorOption = nullptr;
}

namespace {

constexpr const char *kCaption = "MirrorWizard";
constexpr const char *kErrorQuestion =
    "ディスクの読み込み／書き込みでエラーが発生しました。\nこのまま処理を続行しますか？\n\n"
    "※「はい」を選択した場合、これ以降はエラーを無視して処理を続行します。";
constexpr const char *kRawGateQuestion =
    "RawGateドライバを有効化できません。\nこのままクローンを開始しますか？\n\n"
    "※ 有効化しないと正常に書き込みできない場合があります。";
constexpr const char *kSameDisk = "クローン元とクローン先で同じハードディスクが選択されています。";

std::string DiskName(int disk) { return "ディスク " + std::to_string(disk); }
std::string FileName(const std::string &path) { return "[" + path + "]"; }
std::string Started(const std::string &from, const std::string &to) {
  return from + " から " + to + " へクローンを開始します。";
}
std::string Completed(const std::string &from, const std::string &to) {
  return from + " から " + to + " へのクローンが完了しました。";
}
std::string ReadError(uint64_t sector) {
  return "セクター読み込みエラー : " + std::to_string(sector);
}
std::string WriteError(uint64_t sector) {
  return "セクター書き込みエラー : " + std::to_string(sector);
}
std::string TargetWriteError(int disk, uint64_t sector) {
  return "[ディスク " + std::to_string(disk) + "] " + WriteError(sector);
}
std::string SmallerTarget(int disk) {
  return "クローン先 [ディスク" + std::to_string(disk) +
         "] の方がサイズが小さいため、\r\nそのサイズ分までクローンを行います。";
}

// The drive letter of a path on a lettered volume ("D:\x.dsk", "\\?\D:\x.dsk"), or 0.
char PathLetter(const std::string &path) {
  std::string_view p = path;
  // Both device prefixes are four characters long, so "\\?\D:\x.dsk" is judged as "D:\x.dsk".
  // Network and relative paths have no colon in second place and give 0.
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0)
    p.remove_prefix(4);
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
    return p[0];
  return 0;
}

// The host file of an image path; nullopt when its volume cannot be reached.
std::optional<stdfs::path> HostPath(const std::string &path,
                                    plat::fs::Access access = plat::fs::Access::Read) {
  if (path.empty())
    return std::nullopt;
  // A path without a drive letter is used on the host as it stands; a lettered one is mapped
  // through the platform, which is told whether the file will be read or written.
  if (!PathLetter(path))
    return stdfs::path(path);
  auto host = plat::fs::host_path(path, access);
  if (!host)
    return std::nullopt;
  return *host;
}

// The disk that holds an image path's volume, or -1.
int DiskOfPath(const std::string &path) {
  const char letter = PathLetter(path);
  // Since -1 means no known disk, callers also check for a number of at least 0 before they treat
  // a match as the same disk.
  return letter ? GetDiskNumberFromDriveLetter(letter) : -1;
}

// An open disk handle that closes itself.
class DiskHandle {
public:
  // Opening can fail with null or with the invalid value, so ok() must be asked before use.
  // Copying is deleted because two owners would close one handle twice.
  explicit DiskHandle(int disk) : h_(OpenHardDisk(disk)) {}
  ~DiskHandle() { Close(); }
  DiskHandle(const DiskHandle &) = delete;
  DiskHandle &operator=(const DiskHandle &) = delete;
  bool ok() const { return h_ != nullptr && h_ != SK_INVALID_HANDLE_VALUE; }
  SK_HANDLE get() const { return h_; }
  void Close() {
    if (ok())
      CloseHardDisk(h_);
    // Marks the handle as gone, so the destructor does nothing after an early Close.
    h_ = SK_INVALID_HANDLE_VALUE;
  }

private:
  SK_HANDLE h_;
};

// One run of a worker: the job, the block buffer and whether the copy stayed whole.
class CloneRun {
public:
  // Keeps a reference, so the job must outlive the run. The buffer and the broken_ flag start
  // fresh with each CloneRun, which is why each entry function builds its own.
  explicit CloneRun(CloneJob &job) : job_(job) {}

  void DiskToDisk();
  void DiskToImage();
  void ImageToDisk();

private:
  void Log(const std::string &line) { AppendLogLine(line, job_.log); }
  // A line that tells what went wrong: the first one of a run is its cause if it fails.
  void LogError(const std::string &line) {
    if (job_.log)
      job_.log->NoteCause(line);
    Log(line);
  }
  // Sets the error result at once. The workers return straight after it, so Finish is not needed
  // on that path.
  void Fail(const std::string &line) {
    LogError(line);
    job_.result = kCloneError;
  }
  // Marks the run as ended by an error unless something else ended it already.
  void Finish() {
    // The exchange succeeds only while the result is still kCloneRunning. After a cancel during
    // DiskToImage, for example, Finish still runs, but kCloneCancelled stays.
    int32_t running = kCloneRunning;
    job_.result.compare_exchange_strong(running, broken_ ? kCloneError : kCloneFinished);
  }
  // Also records the cancelled result, so a caller that gets true only has to stop.
  bool Cancelled() {
    if (job_.cancelRequest != 1)
      return false;
    job_.result = kCloneCancelled;
    return true;
  }
  // After a logged read or write error: false when the user chose to stop the run.
  bool AskOnError() {
    // Without an option, or with one other than 1, the run goes on unasked. A Yes sets the option
    // to 0, so the question comes at most once and the answer also holds for later targets. A No
    // sets the error result here, and callers just leave.
    if (!job_.errorOption || *job_.errorOption != 1)
      return true;
    if (plat::ask(kErrorQuestion, kCaption, plat::Buttons::YesNo) != plat::Answer::Yes) {
      job_.result = kCloneError;
      return false;
    }
    *job_.errorOption = 0;
    return true;
  }
  // A failed write to a target: logged, counted against the copy, put to the user.
  bool TargetWriteFailed(int disk, uint64_t sector) {
    LogError(TargetWriteError(disk, sector));
    // Even if the user goes on, the copy lacks data, so Finish will report kCloneError.
    broken_ = true;
    return AskOnError();
  }
  // Looks up by disk number, not by position, and returns a pointer into the caller's array. A
  // null array or an unlisted disk gives null, which callers must check.
  const CloneDiskRecord *Find(int disk) const {
    for (int i = 0; i < job_.diskCount && job_.disks; ++i)
      if (job_.disks[i].diskNumber == disk)
        return &job_.disks[i];
    return nullptr;
  }
  // Turns a failed allocation into false, so the worker can log it and end with an error result
  // instead of letting the exception escape. Block() is 64 bits wide, so the product is too.
  bool Allocate(uint32_t bps) {
    try {
      buffer_.assign(Block() * bps, 0);
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  // A block size of 0 in the job selects the default.
  uint64_t Block() const { return job_.blockSectors ? job_.blockSectors : kCloneBlockSectors; }
  // The target disk numbers of the slots the run goes through.
  std::vector<int> Targets() const {
    // A slot holds the disk number plus 0x80, which leaves 0 free to mean empty: 0x80 is disk 0
    // and 0x82 is disk 2. Empty slots are skipped without ending the search, and the minimum keeps
    // the index inside the array.
    std::vector<int> out;
    const int slots = std::min(job_.diskCount, kMaxCloneTargets);
    for (int i = 0; i < slots; ++i)
      if (job_.targets[static_cast<size_t>(i)] != 0)
        out.push_back(job_.targets[static_cast<size_t>(i)] - 0x80);
    return out;
  }
  // The RawGate step of a target: false when the user refused to go on without it.
  bool PrepareRawGate(int target) {
    // The user is asked only when enabling fails. Yes goes on without the driver; No logs the stop
    // and sets the error result, so the caller must return.
    if (EnableRawGateForDisk(target))
      return true;
    if (plat::ask(kRawGateQuestion, kCaption, plat::Buttons::YesNo) == plat::Answer::Yes)
      return true;
    Fail("クローンを中断します。(3)");
    return false;
  }
  static void RemoveLetters(int disk) {
    char letters[260] = {};
    // The clamp keeps the loop inside the alphabet's 26 letters and turns a negative count into no
    // work.
    const int n = std::clamp(GetDriveLetterFromDiskNumber(disk, letters), 0, 26);
    for (int i = 0; i < n; ++i)
      if (letters[i] != 0)
        UnMountDriveLetter(letters[i]);
  }
  // A zero sector 0 makes the system forget the target's old partitions before the copy.
  bool ZeroSectorZero(const DiskHandle &target, int disk, uint32_t bps) {
    // Both disk workers copy from sector 1 on and write sector 0 at the end, so this zero stays in
    // place while the data is copied. The refresh follows the write so that the system rereads the
    // emptied table.
    std::vector<uint8_t> zeros(bps, 0);
    const bool ok = WriteSectorByHandle(target.get(), 0, 1, zeros.data(), bps) == 1;
    RefreshDisk(disk);
    return ok || TargetWriteFailed(disk, 0);
  }
  bool CopyDiskBlocks(const DiskHandle &src, const DiskHandle &dst, int target, uint32_t bps,
                      uint64_t last);

  CloneJob &job_;
  std::vector<uint8_t> buffer_;
  bool broken_ = false;
};

// Copies sectors 1 to last, both included, and leaves sector 0 to the caller. False means that the
// run is over and its result already set, by Cancelled or by AskOnError.
bool CloneRun::CopyDiskBlocks(const DiskHandle &src, const DiskHandle &dst, int target,
                              uint32_t bps, uint64_t last) {
  uint8_t *buf = buffer_.data();
  for (uint64_t current = 1; current <= last;) {
    if (Cancelled())
      return false;
    // The last block is cut to what is left: with blocks of 4 and last = 10 the runs are 1-4, 5-8
    // and 9-10, the final count being 10 - 9 + 1 = 2.
    const uint64_t count = std::min(Block(), last - current + 1);
    if (ReadSectorByHandle(src.get(), current, count, buf, bps) == 1) {
      if (WriteSectorByHandle(dst.get(), current, static_cast<int>(count), buf, bps) != 1 &&
          !TargetWriteFailed(target, current))
        return false;
    } else {
      // One unreadable sector costs this block's single-sector pass and no more.
      for (uint64_t s = current; s < current + count; ++s) {
        // The single-sector pass reuses the front of the block buffer. A sector that cannot be
        // read is not written to the target, and on its own does not set broken_; a failed write
        // does.
        if (ReadSectorByHandle(src.get(), s, 1, buf, bps) != 1) {
          LogError(ReadError(s));
          if (!AskOnError())
            return false;
        } else if (WriteSectorByHandle(dst.get(), s, 1, buf, bps) != 1 &&
                   !TargetWriteFailed(target, s)) {
          return false;
        }
      }
    }
    current += count;
    // Holds the next sector to copy, so it stands at last + 1 after the final block.
    job_.currentSector = current;
  }
  return true;
}

void CloneRun::DiskToDisk() {
  const int source = job_.sourceDisk;
  DiskHandle src(source);
  if (!src.ok())
    return Fail("クローン元 [ディスク" + std::to_string(source) +
                "] にアクセスできません。クローンを中断します。");
  // A zero sector count has to be refused before the subtraction below, where it would wrap to a
  // huge last sector.
  const CloneDiskRecord *srec = Find(source);
  if (!srec || srec->totalSectors == 0 || srec->bytesPerSector == 0)
    return Fail("エラーが発生したため、クローンを中断します。(1)");
  const uint32_t bps = srec->bytesPerSector;
  const uint64_t sourceLast = srec->totalSectors - 1;
  if (!Allocate(bps))
    return Fail("エラーが発生したため、クローンを中断します。(2)");
  // Checked over the whole list before the loop, so a source that is also a target stops the run
  // before any disk is erased.
  const std::vector<int> targets = Targets();
  if (std::find(targets.begin(), targets.end(), source) != targets.end())
    return Fail(std::string(kSameDisk) + "クローンを中断します。");

  for (int target : targets) {
    // Done before the target is opened and before its letters or sectors are touched, so a refusal
    // leaves this target as it was.
    if (!PrepareRawGate(target))
      return;
    DiskHandle dst(target);
    const CloneDiskRecord *trec = Find(target);
    if (!dst.ok() || !trec || trec->totalSectors == 0) {
      // The others are still cloned, but the run did not do all it was asked.
      LogError("クローン先 [ディスク" + std::to_string(target) +
               "] にアクセスできません。クローンをスキップします。");
      broken_ = true;
      continue;
    }
    Log("クローン先 [ディスク" + std::to_string(target) + "] を消去しています...");
    // Letters go before the first write, so the old volumes are no longer mounted by letter while
    // their sectors are replaced.
    RemoveLetters(target);
    if (!ZeroSectorZero(dst, target, bps))
      return;
    const uint64_t targetLast = trec->totalSectors - 1;
    Log(Started(DiskName(source), DiskName(target)));
    // The smaller disk sets the end. A source of 1000 sectors and a target of 800 give min(999,
    // 799) = 799, and the log tells the user that only this part is copied.
    const uint64_t last = std::min(sourceLast, targetLast);
    job_.currentSector = 0;
    job_.lastSector = last;
    if (targetLast < sourceLast)
      Log(SmallerTarget(target));
    if (!CopyDiskBlocks(src, dst, target, bps, last))
      return;
    // Sector 0 last, so the target shows partitions only once they have been copied.
    if (ReadSectorByHandle(src.get(), 0, 1, buffer_.data(), bps) == 1) {
      if (WriteSectorByHandle(dst.get(), 0, 1, buffer_.data(), bps) != 1 &&
          !TargetWriteFailed(target, 0))
        return;
    } else {
      LogError(ReadError(0));
      broken_ = true;
      if (!AskOnError())
        return;
    }
    Log(Completed(DiskName(source), DiskName(target)));
    // Brings the progress back from last + 1 to last, so that it ends level with lastSector.
    job_.currentSector = last;
    // Closed by hand so that the handle is released before the pause, not at the end of the loop
    // body after it.
    dst.Close();
    plat::sleep_ms(3000);
  }
  Finish();
}

// Writes to a ".part" file beside the image and renames it only when the copy is whole. An earlier
// image of the same name therefore stays until then, and a failed or cancelled run does not put a
// partial file in its place.
void CloneRun::DiskToImage() {
  const int source = job_.sourceDisk;
  const std::string &path = job_.imagePath;
  DiskHandle src(source);
  if (!src.ok())
    return Fail("クローン元 [ディスク" + std::to_string(source) +
                "] にアクセスできません。クローンを中断します。");
  // An image on the source disk would change the very sectors being read. This is checked before
  // the file is created.
  if (DiskOfPath(path) == source && source >= 0)
    return Fail("イメージファイルの保存先に、\r\nクローン元ディスク内にあるドライブ(" +
                std::string(1, PathLetter(path)) + ":)が選択されています。");
  const auto host = HostPath(path, plat::fs::Access::Write);
  const stdfs::path part = host ? stdfs::path(host->string() + ".part") : stdfs::path();
  std::fstream file;
  // Truncating drops what an earlier run left in the part file. If the path has no host file,
  // nothing is opened and the test below reports both cases alike.
  if (host)
    file.open(part, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!file.is_open())
    return Fail("クローン先 " + FileName(path) + " にアクセスできません。クローンを中断します。");
  const CloneDiskRecord *srec = Find(source);
  if (!srec || srec->totalSectors == 0 || srec->bytesPerSector == 0)
    return Fail("エラーが発生したため、クローンを中断します。(1)");
  const uint32_t bps = srec->bytesPerSector;
  const uint64_t last = srec->totalSectors - 1;
  if (!Allocate(bps))
    return Fail("エラーが発生したため、クローンを中断します。(2)");
  job_.lastSector = last;
  Log(Started(DiskName(source), FileName(path)));

  // Sector n lies at byte n × bytes per sector whatever happened to the sectors before it; a
  // sector that cannot be read stays zero in the file.
  auto put = [&](uint64_t sector, uint64_t count) {
    // Seeking before every write keeps the position right after a skipped sector: with 512 bytes
    // per sector, sector 5 goes to byte 2560 even if sector 4 was never written.
    file.seekp(static_cast<std::streamoff>(sector * bps));
    file.write(reinterpret_cast<const char *>(buffer_.data()),
               static_cast<std::streamsize>(count * bps));
    const bool ok = file.good();
    // Clears the error state, so one failed write does not make each later one fail as well. The
    // outcome is saved first.
    file.clear();
    return ok;
  };
  auto failedWrite = [&](uint64_t sector) {
    LogError(WriteError(sector));
    broken_ = true;
    return AskOnError();
  };
  // Unlike the copy to a disk, this starts at sector 0, because the part file is not used as an
  // image before the rename.
  uint64_t current = 0;
  bool complete = false;
  bool stop = Cancelled();
  while (!stop) {
    const uint64_t count = std::min(Block(), last - current + 1);
    if (ReadSectorByHandle(src.get(), current, count, buffer_.data(), bps) == 1) {
      // Leaving here keeps complete false, so the part file is removed below.
      if (!put(current, count) && !failedWrite(current))
        break;
    } else {
      bool go = true;
      for (uint64_t s = current; s < current + count && go; ++s) {
        if (ReadSectorByHandle(src.get(), s, 1, buffer_.data(), bps) != 1) {
          LogError(ReadError(s));
          // Without sector 0 the image has no partition table: the copy is not whole.
          if (s == 0)
            broken_ = true;
          // For other sectors the gap is accepted if the user goes on, and the image can still
          // count as whole.
          go = AskOnError();
        } else if (!put(s, 1)) {
          go = failedWrite(s);
        }
      }
      if (!go)
        break;
    }
    current += count;
    job_.currentSector = current;
    // The end is tested before the cancel request, so a request that arrives during the last block
    // no longer discards a finished copy.
    if (current > last) {
      complete = true;
      stop = true;
    } else if (Cancelled()) {
      stop = true;
    }
  }
  src.Close();
  // Buffered bytes may fail only now, for example on a full disk, so the flush is checked before
  // the file is closed and renamed.
  file.flush();
  const bool flushed = file.good();
  file.close();
  std::error_code ec;
  if (complete && flushed && !broken_) {
    // Unreadable sectors at the end were never written: the image has the disk's full length.
    stdfs::resize_file(part, (last + 1) * bps, ec);
    if (!ec)
      stdfs::rename(part, *host, ec);
  }
  if (!complete || !flushed || broken_ || ec) {
    // This reuses ec, so from here on only complete tells the cases apart. A complete copy that
    // could not be saved is logged and marked broken; a stopped one already has its result.
    stdfs::remove(part, ec);
    if (complete) {
      LogError("クローン先 " + FileName(path) + " に書き込めませんでした。");
      broken_ = true;
    }
  } else {
    Log(Completed(DiskName(source), FileName(path)));
    job_.currentSector = last;
    plat::sleep_ms(3000);
  }
  // Also reached after a cancel or a refusal, where the result set earlier is kept.
  Finish();
}

void CloneRun::ImageToDisk() {
  const std::string &path = job_.imagePath;
  // An image that lies on a target would be overwritten while it is read.
  const std::vector<int> targets = Targets();
  const int imageDisk = DiskOfPath(path);
  // Runs before the file is opened or a target erased. The test for 0 or more lets through images
  // on paths that belong to no known disk.
  if (imageDisk >= 0 && std::find(targets.begin(), targets.end(), imageDisk) != targets.end())
    return Fail(std::string(kSameDisk) + "クローンを中断します。");
  const auto host = HostPath(path);
  std::ifstream file;
  if (host)
    file.open(*host, std::ios::binary);
  if (!file.is_open())
    return Fail("クローン元 " + FileName(path) +
                " にアクセスできません。クローンを中断します。(1)");
  std::error_code ec;
  // The size decides how many sectors are copied, so a failure to get it ends the run before any
  // target is touched.
  const uint64_t imageSize = stdfs::file_size(*host, ec);
  if (ec)
    return Fail("クローン先 " + FileName(path) +
                " にアクセスできません。クローンを中断します。(2)");

  auto get = [&](uint64_t offset, uint64_t bytes) {
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char *>(buffer_.data()), static_cast<std::streamsize>(bytes));
    // A short read counts as a failure. Clearing the stream afterwards matters because hitting the
    // end would otherwise block later reads, including that of sector 0.
    const bool ok = static_cast<uint64_t>(file.gcount()) == bytes;
    file.clear();
    return ok;
  };
  for (int target : targets) {
    if (!PrepareRawGate(target))
      return;
    DiskHandle dst(target);
    if (!dst.ok()) {
      LogError("ディスク " + std::to_string(target) +
               " にアクセスできません。クローンをスキップします。");
      broken_ = true;
      continue;
    }
    const CloneDiskRecord *trec = Find(target);
    // The size of a sector is used as a divisor below, so 0 is turned away here and the target is
    // skipped.
    if (!trec || trec->bytesPerSector == 0) {
      LogError("ディスク " + std::to_string(target) +
               " にアクセスできません。クローンをスキップします。");
      broken_ = true;
      continue;
    }
    Log("クローン先 [ディスク" + std::to_string(target) + "] を消去しています...");
    RemoveLetters(target);
    const uint32_t bps = trec->bytesPerSector;
    const uint64_t targetBytes = trec->totalSectors * bps;
    // Allocated again for each target, because an image has no sector size of its own and the
    // targets may differ in theirs.
    if (!Allocate(bps))
      return Fail("エラーが発生したため、クローンを中断します。(2)");
    if (!ZeroSectorZero(dst, target, bps))
      return;
    Log(Started(FileName(path), DiskName(target)));
    // A count of whole sectors, not a last index, so the loop below stops before n. An image of
    // 1,000,000 bytes with 512-byte sectors gives 1953, and the odd 64 bytes at its end are not
    // copied.
    const uint64_t n = std::min(imageSize, targetBytes) / bps;
    if (targetBytes < imageSize)
      Log(SmallerTarget(target));
    job_.currentSector = 0;
    job_.lastSector = n;
    for (uint64_t current = 1; current < n;) {
      if (Cancelled())
        return;
      const uint64_t count = std::min(Block(), n - current);
      if (!get(current * bps, count * bps)) {
        LogError(ReadError(current));
        if (!AskOnError())
          return;
      } else if (WriteSectorByHandle(dst.get(), current, static_cast<int>(count), buffer_.data(),
                                     bps) != 1 &&
                 !TargetWriteFailed(target, current)) {
        return;
      }
      current += count;
      job_.currentSector = current;
    }
    // Sector 0 comes last here too. No question is asked on failure, since nothing more is to be
    // copied to this target; the run just ends as broken. An image shorter than one sector skips
    // the loop and fails here.
    if (get(0, bps)) {
      if (WriteSectorByHandle(dst.get(), 0, 1, buffer_.data(), bps) != 1) {
        LogError(TargetWriteError(target, 0));
        broken_ = true;
      }
    } else {
      LogError(ReadError(0));
      broken_ = true;
    }
    Log(Completed(FileName(path), DiskName(target)));
    job_.currentSector = n;
    dst.Close();
    plat::sleep_ms(3000);
  }
  Finish();
}

} // namespace

// The return value is 1 even for a null job, so it says nothing about success: callers must read
// the job's result.
int CloneDiskToDisk(CloneJob *job) {
  if (job)
    CloneRun(*job).DiskToDisk();
  return 1;
}

// Runs to the end on the calling thread; progress and the cancel request pass through the job's
// fields meanwhile.
int CloneDiskToImage(CloneJob *job) {
  if (job)
    CloneRun(*job).DiskToImage();
  return 1;
}

// As with the other two, the outcome is found in the job and not in the return value.
int CloneImageToDisk(CloneJob *job) {
  if (job)
    CloneRun(*job).ImageToDisk();
  return 1;
}
