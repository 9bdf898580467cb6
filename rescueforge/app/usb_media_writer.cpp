// Writing a media folder onto a USB disk.
#include "rescueforge/app/usb_media_writer.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/usb_target.h"
#include "rescueforge/builder/builder_paths.h"

namespace {

namespace fs = std::filesystem;

// Exactly 32 GiB, since 32 * 2^30 = 34359738368. ChooseUsbFileSystem compares with a strict
// less-than, so a partition of precisely this size already gets NTFS.
constexpr uint64_t k32GiB = uint64_t{34359738368};
constexpr uint64_t k4GiB = uint64_t{4} << 30;
// Bits 62 and 63 of a basic data partition's GPT attribute word: Windows treats the first as
// hidden and the second as "assign no drive letter by default". SetHiddenToUsbPartitions sets one
// of the two.
constexpr uint64_t kGptHidden = uint64_t{1} << 62;
constexpr uint64_t kGptNoDefaultLetter = uint64_t{1} << 63;

// A step's outcome: its error text when it failed, and whether the user may try again (a
// disk that is no longer the chosen one is never tried again).
struct StepError {
  // Posted as the step text before the user is asked about another try. It stays empty for a final
  // error, because WithRetries then shows its own fixed message.
  std::string text;
  bool final = false;
};
using Step = std::optional<StepError>;

Step Fail(const char *text) { return StepError{text, false}; }
// Ends the whole job without a retry question: repeating the steps would erase a disk the user did
// not choose.
Step Replaced() { return StepError{"", true}; }

// Runs the procedure until it succeeds or the user declines a new try: each failure posts its
// text and asks `question`; each attempt waits longer after its steps.
int WithRetries(const char *question, const std::function<Step(uint32_t)> &attempt) {
  // There is no upper limit on attempts; the user's answer ends the loop. The attempt number sets
  // the wait, so the tries pause 5, 10, 15, 15... seconds after their steps.
  for (int n = 1;; ++n) {
    // Cancel is looked at between attempts, not inside one. A request made while an attempt runs
    // takes effect if that attempt fails and the user asks for another.
    if (BuildCancelRequested().load())
      return 0;
    // An empty Step means success. The callback runs its procedure from the top each time, so it
    // must cope with what a failed attempt left on the disk.
    Step r = attempt(UsbStepWaitMs(n));
    if (!r)
      return 1;
    if (r->final) {
      plat::message(kTextDiskReplaced, kAppTitle, plat::Icon::Error);
      return 0;
    }
    PostStepText(r->text);
    if (plat::ask(question, kAppTitle, plat::Buttons::YesNo, plat::Icon::Question) !=
        plat::Answer::Yes)
      return 0;
  }
}

void LogFailure(const char *function, int line, uint32_t code) {
  GetPEMakerLog().WriteLog(4, "FAILED: %s (Line: %d, Code = %lu)", function, line,
                           static_cast<unsigned long>(code));
}

uint64_t LargestMediaFile(const THREAD_PARAM &job) {
  // The measuring result is ignored on purpose of the caller's needs: for a folder that cannot be
  // opened the answer is 0, and the file system is then chosen by partition size alone.
  uint64_t total = 0, largest = 0;
  MeasureMediaFolder(job.mediaFolder, total, largest);
  return largest;
}

// The partition size check done before anything is changed: a media folder that cannot fit
// the space it will get stops the job with the disk untouched.
bool MediaFits(const THREAD_PARAM &job, uint64_t spaceBytes) {
  uint64_t total = 0, largest = 0;
  if (!MeasureMediaFolder(job.mediaFolder, total, largest))
    return true; // the copy reports an unreadable folder itself
  // Room for the file system's own structures: a sixteenth of the space, at least 1 MiB.
  const uint64_t reserve = std::max<uint64_t>(spaceBytes / 16, 1 << 20);
  // For 1024 MiB of space the reserve is 64 MiB and 960 MiB are usable; for 8 MiB the 1 MiB
  // minimum applies and 7 MiB remain. The comparison keeps the unsigned subtraction from wrapping
  // when the space is no larger than the reserve.
  const uint64_t usable = spaceBytes > reserve ? spaceBytes - reserve : 0;
  if (total <= usable)
    return true;
  plat::message(FormatText(kText343, static_cast<unsigned long long>(spaceBytes >> 20),
                           static_cast<unsigned long long>(total >> 20)),
                kAppTitle, plat::Icon::Error);
  // Nothing has been written at this point; both callers run this check before their first
  // partition step.
  PostStepText("起動用ドライブの容量が不足しているため、処理を中止しました。");
  return false;
}

// Copies one file in 1 MiB pieces (the FUSE file systems of the medium take no kernel-side
// copy), stopping at a cancel request. Adds the bytes written to `done`.
bool CopyOneFile(const fs::path &from, const fs::path &to, uint64_t &done, std::error_code &ec) {
  std::ifstream in(from, std::ios::binary);
  // Truncating replaces a file of the same name completely, so a shorter new file leaves no tail
  // of the old one.
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  // A 2.5 MiB file takes reads of 1, 1 and 0.5 MiB; the short read sets the end-of-file state and
  // ends the loop after its bytes are written. A file of exactly 1 MiB needs a second read that
  // delivers 0 bytes, hence the n > 0 test below.
  while (in) {
    // Returns false with `ec` untouched. The caller tells a cancel from an I/O error by that, so
    // no error code may be set here. The partly written target file stays.
    if (BuildCancelRequested().load())
      return false;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0 && !out.write(buffer.data(), n)) {
      ec = std::make_error_code(std::errc::io_error);
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  // Reaching the end sets eof and fail but not bad, so bad() singles out real read errors. The
  // explicit flush brings out a late write error, such as a full medium, which the stream's
  // destructor would swallow.
  if (in.bad() || !out.flush()) {
    ec = std::make_error_code(std::errc::io_error);
    return false;
  }
  return true;
}

} // namespace

uint32_t UsbStepWaitMs(int attempt) { return static_cast<uint32_t>(std::min(attempt, 3) * 5000); }

std::string ChooseUsbFileSystem(uint64_t partitionBytes, uint64_t largestFileBytes) {
  // The file size is tested first because it overrides the partition size: a 16 GiB partition gets
  // "ntfs" if one file has 4 GiB, but "fat32" if the largest has 4 GiB minus one byte, FAT32's
  // limit.
  if (largestFileBytes >= k4GiB)
    return "ntfs";
  return partitionBytes < k32GiB ? "fat32" : "ntfs";
}

bool MeasureMediaFolder(const std::string &folder, uint64_t &totalBytes, uint64_t &largestBytes) {
  // Both outputs are reset before anything can fail, so callers that ignore the answer still read
  // defined values.
  totalBytes = largestBytes = 0;
  auto host = rescueforge::BuilderHostPath(folder, plat::fs::Access::Read);
  std::error_code ec;
  if (!host || !fs::is_directory(*host, ec))
    return false;
  for (fs::recursive_directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    // Symbolic links are left out here just as CopyPEFilesToUsbMemory leaves them out, so the
    // total matches what gets copied and the progress can reach 100.
    if (it->is_symlink(ec) || !it->is_regular_file(ec))
      continue;
    const uint64_t size = it->file_size(ec);
    totalBytes += size;
    largestBytes = std::max(largestBytes, size);
  }
  // An iteration error ends the walk early; the outputs then hold the sums up to that point.
  return !ec;
}

int MakeBootPartitionToUsbMemory(THREAD_PARAM *job) {
  if (job->diskNumber == -1)
    return 0;
  // The size is read in a scope of its own, so this Disk object is gone before the partitioning
  // starts.
  uint64_t diskBytes = 0;
  {
    auto disk = plat::storage::Disk::open(job->diskNumber);
    if (!disk)
      return 0;
    diskBytes = disk->size();
  }
  // The first MiB is taken off because CreateUsbPartitions starts at 1 MiB: an 8192 MiB stick
  // offers 8191 MiB.
  if (!MediaFits(*job, diskBytes > (uint64_t{1} << 20) ? diskBytes - (uint64_t{1} << 20) : 0))
    return 0;
  const std::string fileSystem = ChooseUsbFileSystem(diskBytes, LargestMediaFile(*job));
  // The MBR type has to match the format made later: 0x0C is FAT32 with LBA addressing, 0x07 is
  // NTFS.
  const uint8_t type = fileSystem == "fat32" ? 0x0C : 0x07;
  // Kept apart because each attempt that gets a letter overwrites job->bootLetter; a retry must
  // ask for the letter originally wanted.
  const char wanted = job->bootLetter;
  return WithRetries(kText189, [&](uint32_t wait) -> Step {
    PostStepText("パーティションを消去中...");
    PostStepText("パーティションを作成中...");
    // The identity is checked again before each of the three disk changes, since the waits between
    // them, up to 15 seconds each, leave time to swap the stick.
    if (!VerifyUsbDisk(job->identity))
      return Replaced();
    // One active MBR partition; size 0 gives it the rest of the disk.
    auto parts = CreateUsbPartitions(job->diskNumber, false, {{0, type, true}});
    if (!parts) {
      PELogText(4, parts.error().text());
      return Fail("作成エラー１");
    }
    plat::sleep_ms(wait);
    // Taken from the table as read back, so the format hits the partition where it really lies.
    const uint64_t offset = (*parts)[0].offset;
    PostStepText("パーティションをアクティブにしています...");
    if (!VerifyUsbDisk(job->identity))
      return Replaced();
    // Number 1 is certain here because the new table holds a single partition.
    if (auto st = WriteMbrBootCode(job->diskNumber, 1); !st) {
      PELogText(4, st.error().text());
      return Fail("アクティブエラー１");
    }
    plat::sleep_ms(wait);
    PostStepText("パーティションをフォーマット中...");
    if (!VerifyUsbDisk(job->identity))
      return Replaced();
    if (auto st = FormatUsbPartition(job->diskNumber, offset, fileSystem, job->volumeLabel); !st) {
      PELogText(4, st.error().text());
      return Fail("フォーマットエラー１");
    }
    plat::sleep_ms(wait);
    PostStepText("パーティションにドライブレターを割り当てています...");
    auto letter = EnsurePartitionLetter(job->diskNumber, offset, wanted);
    if (!letter) {
      PELogText(4, letter.error().text());
      return Fail("ドライブレター割り当てエラー１");
    }
    plat::sleep_ms(wait);
    job->bootLetter = *letter;
    // Some sticks report themselves as fixed drives. Those pass if IsUsbMemoryDrive recognises
    // them; anything else fails the attempt.
    if (plat::letters::drive_type(*letter) != plat::letters::DriveType::Removable) {
      if (!IsUsbMemoryDrive(std::string(1, *letter) + ":\\"))
        return Fail("作成エラー３");
      GetPEMakerLog().WriteLog(
          1, "フォーマット: %c:\\ (非リムーバブルドライブ)をリムーバブルと見なします。", *letter);
    }
    // A last check through the mounted volume: the system itself must see one of the two expected
    // file systems under the new letter.
    auto info = plat::letters::volume_information(*letter);
    if (!info || (info->file_system != "NTFS" && info->file_system != "FAT32"))
      return Fail("作成エラー４");
    return std::nullopt;
  });
}

int MakeBootPartitionToUsbHdd(THREAD_PARAM *job) {
  if (job->diskNumber == -1) {
    LogFailure("?MakeBootPartitionToUsbHdd@@YAHPEAUTHREAD_PARAM@@@Z", 411, plat::last_error());
    plat::message("内部エラー: ディスク番号が設定されていません。", kAppTitle, plat::Icon::Error);
    return 0;
  }
  auto disk = plat::storage::Disk::open(job->diskNumber);
  if (!disk) {
    LogFailure("?MakeBootPartitionToUsbHdd@@YAHPEAUTHREAD_PARAM@@@Z", 423, disk.error().code);
    plat::message("内部エラー: ディスク情報の取得に失敗しました。", kAppTitle, plat::Icon::Error);
    return 0;
  }
  const uint64_t diskBytes = disk->size();
  const uint64_t bootBytes = job->bootPartitionMB << 20;
  // The 2 MiB cover the first MiB before the boot partition and at least 1 MiB for the data
  // partition. A boot size of 4096 MB therefore needs a disk of 4098 MiB or more.
  if (bootBytes + (uint64_t{2} << 20) > diskBytes) {
    plat::message(kText189, kAppTitle, plat::Icon::Error);
    return 0;
  }
  // The media must fit the boot partition alone; the data partition's space does not count.
  if (!MediaFits(*job, bootBytes))
    return 0;
  const std::string fileSystem = ChooseUsbFileSystem(bootBytes, LargestMediaFile(*job));
  const uint8_t type = fileSystem == "fat32" ? 0x0C : 0x07;
  // Otherwise the disk takes the style of the running system's disk. CheckUsbHardDisk relies on
  // this match: it refuses a partitioned disk whose style differs from the system's.
  const bool gpt = !job->mbrOnly && job->removableMedium != 1 && SystemDiskIsGpt();
  const char *question = kText189;
  return WithRetries(question, [&](uint32_t wait) -> Step {
    if (job->bootLetter) {
      // An earlier boot drive is formatted again; the data partition stays.
      question = kText189;
      PostStepText("パーティションをフォーマット中...");
      if (!VerifyUsbDisk(job->identity))
        return Replaced();
      // The letter is resolved anew in each attempt and must still belong to the chosen disk;
      // drive letters can move, and formatting by a stale one would hit another disk.
      auto v = plat::letters::volume_of_letter(job->bootLetter);
      if (!v || v->disk != job->diskNumber)
        return Fail("フォーマットエラー２");
      (void)plat::fs::unmount(job->bootLetter);
      if (auto st = FormatUsbPartition(job->diskNumber, v->partition.offset, fileSystem,
                                       job->volumeLabel);
          !st) {
        PELogText(4, st.error().text());
        return Fail("フォーマットエラー１");
      }
    } else {
      question = kText196;
      PostStepText("パーティションを消去中...");
      PostStepText(gpt ? "GPTディスクへコンバート中..." : "MBRディスクへコンバート中...");
      PostStepText("パーティションを作成中...");
      PostStepText("作成サイズ = " + std::to_string(job->bootPartitionMB) + " MB");
      if (!VerifyUsbDisk(job->identity))
        return Replaced();
      // The boot partition comes first with its fixed size, the NTFS data partition takes what is
      // left. Active is an MBR notion, so the flag is set only without GPT. Later steps rely on
      // this order: index 0 is boot, index 1 is data.
      auto parts = CreateUsbPartitions(job->diskNumber, gpt,
                                       {{job->bootPartitionMB, type, !gpt}, {0, 0x07, false}});
      if (!parts) {
        PELogText(4, parts.error().text());
        question = kText197;
        return Fail("作成エラー１");
      }
      plat::sleep_ms(wait);
      question = kText197;
      if (!VerifyUsbDisk(job->identity))
        return Replaced();
      if (auto st =
              FormatUsbPartition(job->diskNumber, (*parts)[0].offset, fileSystem, job->volumeLabel);
          !st) {
        PELogText(4, st.error().text());
        return Fail("作成エラー２");
      }
      auto boot = EnsurePartitionLetter(job->diskNumber, (*parts)[0].offset);
      if (!boot)
        return Fail("作成エラー２");
      job->bootLetter = *boot;
      PostStepText("パーティションを作成中...");
      if (!VerifyUsbDisk(job->identity))
        return Replaced();
      if (auto st = FormatUsbPartition(job->diskNumber, (*parts)[1].offset, "ntfs", kDataLabel);
          !st) {
        PELogText(4, st.error().text());
        return Fail("作成エラー３");
      }
      auto data = EnsurePartitionLetter(job->diskNumber, (*parts)[1].offset);
      if (!data)
        return Fail("作成エラー４");
      // SetHiddenToUsbPartitions needs this letter later, when it reassigns it on an MBR-only
      // device.
      job->dataLetter = *data;
      plat::sleep_ms(wait);
    }
    // The active flag and the boot code belong to MBR disks; a GPT disk skips this step.
    if (!gpt) {
      question = kText189;
      PostStepText("パーティションをアクティブにしています...");
      if (!VerifyUsbDisk(job->identity))
        return Replaced();
      // The partition number is looked up through the letter, because a reused boot drive need not
      // be partition 1.
      auto v = plat::letters::volume_of_letter(job->bootLetter);
      if (!v)
        return Fail("アクティブエラー２");
      if (auto st = WriteMbrBootCode(job->diskNumber, v->partition.number); !st) {
        PELogText(4, st.error().text());
        return Fail("アクティブエラー１");
      }
    }
    plat::sleep_ms(wait);
    return std::nullopt;
  });
}

int SetHiddenToUsbPartitions(THREAD_PARAM *job) {
  if (job->diskNumber == -1)
    return 0;
  PostStepText("パーティションを隠し属性にしています...");
  if (!VerifyUsbDisk(job->identity))
    return 0;
  // Resolved before any letter is removed: the entry supplies the partition number and attributes,
  // and the letter leads nowhere afterwards.
  auto boot = plat::letters::volume_of_letter(job->bootLetter);
  if (!boot || boot->disk != job->diskNumber) {
    PostStepText("隠し属性セットエラー１");
    return 0;
  }
  if (boot->style == plat::storage::PartitionStyle::Gpt) {
    if (!plat::letters::remove_letter(job->bootLetter)) {
      PostStepText("隠し属性セットエラー１");
      return 0;
    }
    const uint64_t bit = job->removableMedium ? kGptHidden : kGptNoDefaultLetter;
    // OR keeps the attribute bits already set. CheckUsbHardDisk makes the partition visible again
    // by writing 0 to the whole word.
    if (!SetGptPartitionAttributes(job->diskNumber, boot->partition.number,
                                   boot->partition.attributes | bit)) {
      PostStepText("隠し属性セットエラー２");
      return 0;
    }
  } else {
    // The letter stays in one case: a removable medium that is not MBR-only. There the hidden type
    // set below does the hiding.
    if (!(job->mbrOnly == 0 && job->removableMedium))
      if (!plat::letters::remove_letter(job->bootLetter)) {
        PostStepText("MBRディスク: 起動用パーティションのレター削除エラー(1)");
        return 0;
      }
    if (job->removableMedium) {
      auto layout = plat::storage::read_layout(job->diskNumber);
      if (layout)
        for (const auto &p : layout->partitions)
          if (!p.logical && p.number <= 4 &&
              (p.mbr_type == 0x07 || p.mbr_type == 0x0B || p.mbr_type == 0x0C)) {
            // Setting bit 0x10 turns 0x07 into 0x17, 0x0B into 0x1B and 0x0C into 0x1C.
            // CheckUsbMemory reverses it by masking with 0x0F.
            if (!SetMbrPartitionType(job->diskNumber, p.number, p.mbr_type | 0x10)) {
              PostStepText("隠し属性セットエラー２");
              return 0;
            }
            // Stops after the first match. The data partition also has type 0x07 and would be
            // hidden too if the loop went on.
            break;
          }
    }
    if (job->mbrOnly && job->dataLetter) {
      auto data = plat::letters::volume_of_letter(job->dataLetter);
      const char letter = job->dataLetter;
      // Order matters: the volume entry is read first because its disk and offset are needed to
      // give the letter back once it is gone.
      if (!data || !plat::letters::remove_letter(letter) ||
          !plat::letters::assign_letter(data->disk, data->partition.offset, letter)) {
        PostStepText("MBRディスク: データパーティションのレター再割り当てエラー(1)");
        return 0;
      }
    }
  }
  plat::sleep_ms(5000);
  return 1;
}

int CopyPEFilesToUsbMemory(THREAD_PARAM *job) {
  PostStepText("ファイルをコピー中...");
  std::string media = job->mediaFolder;
  if (job->existingImage) {
    // For an existing image the last path component is dropped, so "D:\img\media" becomes "D:\img"
    // and the copy starts one level higher. A path without a separator is used as it is.
    const size_t cut = media.find_last_of(rescueforge::BuilderSeparator(media));
    if (cut != std::string::npos)
      media = media.substr(0, cut);
  }
  auto fail = [&](uint32_t code) {
    LogFailure("?CopyPEFilesToUsbMemory@@YAHPEAUTHREAD_PARAM@@@Z", 1093, code);
    plat::message("内部エラー: ファイルコピーに失敗しました。", kAppTitle, plat::Icon::Error);
    PostStepText("コピーできませんでした。");
    return 0;
  };
  uint64_t total = 0, largest = 0;
  MeasureMediaFolder(media, total, largest);
  // Compares with the volume's whole size, not its free space. An unknown size or an empty
  // measurement does not stop the copy; a real shortage then shows up as a write error.
  if (auto space = plat::letters::disk_space(job->bootLetter);
      space && total > 0 && space->total_bytes > 0 && space->total_bytes < total) {
    plat::message(FormatText(kText343, static_cast<unsigned long long>(space->total_bytes >> 20),
                             static_cast<unsigned long long>(total >> 20)),
                  kAppTitle, plat::Icon::Error);
    return 0;
  }
  if (!VerifyUsbDisk(job->identity))
    return 0;
  auto source = rescueforge::BuilderHostPath(media, plat::fs::Access::Read);
  auto root = plat::fs::root_of(job->bootLetter, plat::fs::Access::Write);
  if (!source || !root)
    return fail(plat::last_error());
  std::error_code ec;
  uint64_t done = 0;
  // The iterator visits a directory before its contents, so each file's parent folder already
  // exists on the target.
  for (fs::recursive_directory_iterator it(*source, ec), end; !ec && it != end; it.increment(ec)) {
    if (BuildCancelRequested().load()) {
      PostStepText("ファイルのコピーを中止しました。");
      return 0;
    }
    // The path below the source root is kept: "sources/boot.wim" lands in "sources/boot.wim" on
    // the medium.
    const fs::path target = *root / fs::relative(it->path(), *source, ec);
    if (ec)
      break;
    if (it->is_symlink(ec))
      continue;
    if (it->is_directory(ec)) {
      fs::create_directories(target, ec);
    } else if (it->is_regular_file(ec)) {
      // False with a clear `ec` means cancelled. False with `ec` set falls through to the break
      // below and ends in fail().
      if (!CopyOneFile(it->path(), target, done, ec) && !ec) {
        PostStepText("ファイルのコピーを中止しました。");
        return 0;
      }
      // The test avoids a division by zero when all files are empty. With 3 of 4 GiB written the
      // position is 75.
      if (total)
        PostStagePosition(WM_STAGE_MEDIA, static_cast<int>(done * 100 / total));
    }
    if (ec)
      break;
  }
  if (ec)
    return fail(static_cast<uint32_t>(ec.value()));
  // Everything must be on the medium before the build reports it written.
  (void)plat::fs::unmount(job->bootLetter);
  plat::sleep_ms(500);
  return 1;
}

int WriteUsbMedia(THREAD_PARAM *job) {
  int ok =
      job->bootPartitionMB ? MakeBootPartitionToUsbHdd(job) : MakeBootPartitionToUsbMemory(job);
  if (ok)
    ok = CopyPEFilesToUsbMemory(job);
  // Set before the hiding, whose answer is ignored: a medium that was written but could not be
  // hidden still counts as finished.
  job->result = ok ? 1 : 2;
  // Hiding must come after the copy because it can remove the letter the copy writes through.
  if (ok && job->hidePartitions)
    SetHiddenToUsbPartitions(job);
  return ok;
}
