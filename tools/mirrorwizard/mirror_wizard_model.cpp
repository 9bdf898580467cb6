/*
 * Surveys disks and volumes, turns them into the texts and control states the wizard displays, and
 * decides what may be cloned where. SurveyCloneDisks fills a CloneSurvey that SetSurvey stores;
 * row clicks move the source and the check marks, CheckStart tests the choice again and gives a
 * refusal or a question, FillJob hands the choice to a CloneJob, and Tick turns that job's
 * counters into display text. Rows index the disk table and the parallel check marks, while
 * source_ holds a disk number, so the two must not be mixed. CheckStart is const yet can unmount
 * volumes of the chosen targets.
 */
#include "tools/mirrorwizard/mirror_wizard_model.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "libs/sectorkit/sectorkit.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/system_disks.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = kKiB * 1024;
constexpr uint64_t kGiB = kMiB * 1024;

// The result is cut to 1023 bytes by the buffer, so texts built from long paths can lose their
// end.
std::string Format(const char *format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string GbOrMb(uint64_t bytes) {
  if (bytes >= kGiB) {
    // Whole MiB first: the size is shown rounded down to a MiB.
    const uint64_t mib = bytes / kMiB;
    return Format("%-.2lf GB", static_cast<double>(mib) / 1024.0);
  }
  // Below 1 GiB the quotient is at most 1023, so the cast to int cannot overflow.
  return Format("%d MB", static_cast<int>(bytes / kMiB));
}

// "<prefix>%-.2lf GB" and the smaller units, the unit chosen by `unitOf`.
std::string InUnit(const char *prefix, uint64_t value, uint64_t unitOf, bool mbAsInt64) {
  // `unitOf` is apart from `value` so that two sizes can be shown in one unit: 3 GiB needed
  // against 500 MiB free gives "3072 MB" and "500 MB". In that case the quotient is not bounded by
  // 1023, which is why the caller asks for the 64-bit form.
  const std::string p(prefix);
  if (unitOf >= kGiB)
    return p + Format("%-.2lf GB", static_cast<double>(value) / static_cast<double>(kGiB));
  if (unitOf >= kMiB)
    return p + (mbAsInt64 ? Format("%llu MB", static_cast<unsigned long long>(value / kMiB))
                          : Format("%d MB", static_cast<int>(value / kMiB)));
  if (unitOf >= kKiB)
    return p + (mbAsInt64 ? Format("%llu KB", static_cast<unsigned long long>(value / kKiB))
                          : Format("%d KB", static_cast<int>(value / kKiB)));
  return p + Format("%llu Bytes", static_cast<unsigned long long>(value));
}

const char *kSameDiskTarget = "クローン元と同じハードディスクを選択することはできません。";
const char *kBootDiskTarget = "クローン先に起動中のハードディスクを選択することはできません。";

} // namespace

// Makes the host path canonical, expresses it relative to the root of each mounted letter and
// keeps the deepest root that contains it. With E: at /mnt/e, /mnt/e/images/disk0.dsk becomes
// E:\images\disk0.dsk.
std::string LetteredPathOf(const std::filesystem::path &host) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path file = stdfs::weakly_canonical(host, ec);
  if (ec || host.empty())
    return {};
  char best = 0;
  stdfs::path bestRelative;
  size_t bestDepth = 0;
  for (char letter : plat::letters::logical_drive_letters()) {
    // Only roots that exist now: a path on a volume that is not mounted cannot have been
    // chosen in a browser.
    if (!plat::fs::is_mounted(letter))
      continue;
    auto root = plat::fs::root_of(letter);
    if (!root)
      continue;
    const stdfs::path base = stdfs::weakly_canonical(*root, ec);
    if (ec)
      continue;
    const stdfs::path relative = file.lexically_relative(base);
    // An empty result means the two paths have no common base, and a leading ".." means the file
    // lies outside this root. The whole first component is compared, so a file called "..x" still
    // counts as inside.
    if (relative.empty() || *relative.begin() == "..")
      continue;
    // Depth is counted in path components: /mnt has 2 and /mnt/e has 3, so a file under both goes
    // to the letter of /mnt/e. At equal depth the letter met first stays.
    const size_t depth = static_cast<size_t>(std::distance(base.begin(), base.end()));
    if (!best || depth > bestDepth) {
      best = letter;
      bestRelative = relative;
      bestDepth = depth;
    }
  }
  if (!best)
    return {};
  std::string out{best, ':', '\\'};
  // A relative path of "." means the root itself was given; the answer is then just "E:\".
  if (bestRelative != ".") {
    std::string rest = bestRelative.generic_string();
    std::replace(rest.begin(), rest.end(), '/', '\\');
    out += rest;
  }
  return out;
}

std::filesystem::path BrowseStartFolder(const std::string &lettered, int avoidDisk) {
  if (!lettered.empty())
    if (auto host = plat::fs::host_path(lettered); host)
      return host->parent_path();
  for (char letter : plat::letters::logical_drive_letters()) {
    if (plat::letters::drive_type(letter) == plat::letters::DriveType::CdRom)
      continue;
    // A negative `avoidDisk` switches this filter off.
    if (avoidDisk >= 0 && GetDiskNumberFromDriveLetter(letter) == avoidDisk)
      continue;
    if (auto root = plat::fs::root_of(letter); root)
      return *root;
  }
  return {};
}

// Works in two passes, disks first and then the letters of each disk found, so that a volume
// record refers to a disk in the table.
CloneSurvey SurveyCloneDisks() {
  CloneSurvey survey;
  // Disk numbers may have gaps, since a disk without readable geometry is skipped. With disks 0
  // and 2 present, disk 2 sits at index 1, so an index must not be used as a disk number.
  for (int disk = 0; disk < 64; ++disk) {
    CloneDiskRecord r;
    if (GetDiskGeometry(disk, &r.cylinders, &r.tracksPerCylinder, &r.sectorsPerTrack,
                        &r.bytesPerSector, &r.totalSectors, 1) != 1)
      continue;
    r.diskNumber = static_cast<uint8_t>(disk);
    r.removable = IsRemovableDisk(disk) == 1 ? 1 : 0;
    char model[260] = {};
    if (GetHardDiskTypeNumber(disk, model))
      r.modelText = model;
    char bus[260] = {};
    GetBusTypeFromDiskNumber(disk, bus);
    r.busName = bus;
    r.diskType = GetDiskType(disk);
    survey.disks.push_back(r);
  }
  for (const auto &d : survey.disks) {
    char letters[27] = {};
    const int count = GetDriveLetterFromDiskNumber(d.diskNumber, letters);
    // The limits keep the index within the letters buffer and the whole survey at 26 volumes,
    // whatever count the call reports.
    for (int i = 0; i < count && i < 26 && survey.volumes.size() < 26; ++i) {
      CloneVolumeRecord v;
      v.letter = letters[i];
      v.diskNumber = d.diskNumber;
      char fs[32] = {};
      // strnlen bounds the read to the buffer, so a name that fills it without a terminating zero
      // is still copied correctly.
      if (GetDriveFileSystem(v.letter, fs))
        v.fileSystem = std::string(fs, strnlen(fs, sizeof fs));
      GetDriveSize(v.letter, &v.totalBytes, &v.freeBytes);
      GetDriveSectors(v.letter, &v.startSector, &v.lengthSectors);
      survey.volumes.push_back(v);
    }
  }
  // The records of one disk lie together: order each group by start sector.
  std::stable_sort(survey.volumes.begin(), survey.volumes.end(),
                   [](const CloneVolumeRecord &a, const CloneVolumeRecord &b) {
                     // The disk number is compared first to keep the groups together; the stable
                     // sort leaves volumes with equal start sectors in the order they were found.
                     if (a.diskNumber != b.diskNumber)
                       return a.diskNumber < b.diskNumber;
                     return a.startSector < b.startSector;
                   });
  return survey;
}

std::string CloneDiskSizeText(const CloneDiskRecord &disk) {
  return GbOrMb(disk.totalSectors * static_cast<uint64_t>(disk.bytesPerSector));
}

// Lists at most three letters, then an ellipsis: volumes C, D, E and F give "C,D,E,...". The model
// text goes on a second line, which is left out when the model is unknown.
std::string CloneDiskRowText(const CloneDiskRecord &disk,
                             const std::vector<CloneVolumeRecord> &volumes) {
  std::string letters;
  int count = 0;
  for (const auto &v : volumes) {
    if (v.diskNumber != disk.diskNumber)
      continue;
    if (++count > 3) {
      letters += "...";
      break;
    }
    letters += std::string(1, v.letter) + ",";
  }
  std::string row = Format("ディスク %d  [%s] %s", disk.diskNumber, CloneDiskSizeText(disk).c_str(),
                           letters.c_str());
  if (!disk.modelText.empty())
    row += "\n" + disk.modelText;
  return row;
}

std::string ImageFileSizeText(uint64_t bytes) {
  return InUnit("ファイルサイズ : ", bytes, bytes, false);
}

std::string ImageFreeSpaceText(uint64_t bytes) {
  return InUnit("保存先の空き容量 : ", bytes, bytes, false);
}

std::string CloneModeDescription(int mode) {
  switch (mode) {
  case 0:
    return "指定したハードディスクの内容を別のハードディスクへ複製します。";
  case 1:
    return "指定したハードディスクの内容をイメージファイルとして保存します。";
  default:
    return "イメージファイルとして保存した内容を\r\nハードディスクへ書き出します。";
  }
}

// `se` hides and disables a control together, while `s` only hides it and leaves it enabled. Each
// mode must give a state for every id in the table, because a control hidden by the previous mode
// has to be shown again.
std::map<int, ControlState> CloneModeControls(int mode) {
  const bool m0 = mode == 0, m1 = mode == 1, m2 = mode == 2;
  auto se = [](bool on) { return ControlState{on, on}; };
  auto s = [](bool on) { return ControlState{on, true}; };
  return {
      {1001, se(!m2)}, {1002, se(!m1)}, {1004, se(m2)},      {1005, se(m2)},
      {1023, s(m2)},   {1008, s(m2)},   {1020, s(m2)},       {1006, se(m1)},
      {1007, se(m1)},  {1024, s(m1)},   {1009, s(m1)},       {1021, s(m1)},
      {1026, s(m2)},   {1027, s(m1)},   {1028, s(m0 || m1)}, {1031, s(m0 || m2)},
  };
}

std::vector<std::pair<std::string, std::string>> CloneDiskDetailRows(int diskNumber,
                                                                     const CloneSurvey &survey) {
  std::vector<std::pair<std::string, std::string>> rows;
  const auto it =
      std::find_if(survey.disks.begin(), survey.disks.end(),
                   [&](const CloneDiskRecord &d) { return d.diskNumber == diskNumber; });
  if (it == survey.disks.end())
    return rows;
  const CloneDiskRecord &d = *it;
  rows.emplace_back("ディスクの型番", d.modelText);
  rows.emplace_back("容量", CloneDiskSizeText(d));
  rows.emplace_back("全セクター数",
                    Format("%llu", static_cast<unsigned long long>(d.totalSectors)));
  rows.emplace_back("１セクターあたりのバイト数",
                    Format("%ld", static_cast<long>(d.bytesPerSector)));
  rows.emplace_back("ジオメトリー情報",
                    Format("シリンダー : %ld , ヘッド : %ld , セクター : %ld",
                           static_cast<long>(d.cylinders), static_cast<long>(d.tracksPerCylinder),
                           static_cast<long>(d.sectorsPerTrack)));
  rows.emplace_back("バスタイプ", d.busName);
  rows.emplace_back("ディスク管理方式", d.diskType == 2   ? "ダイナミック"
                                        : d.diskType == 3 ? "GPT"
                                        : d.diskType == 1 ? "ベーシック(MBR)"
                                                          : "不明");
  // Only the first volume row carries the label; the following ones leave it blank so that they
  // read as one group.
  bool first = true;
  for (const auto &v : survey.volumes) {
    if (v.diskNumber != diskNumber || !v.letter)
      continue;
    rows.emplace_back(first ? "ドライブ" : "",
                      Format("%c:ドライブ : %s %lld MB", v.letter, v.fileSystem.c_str(),
                             static_cast<long long>(v.totalBytes / kMiB)));
    first = false;
  }
  return rows;
}

// Replaces the whole choice: check marks are cleared and sized to the new disk table, and the
// first disk becomes the source, or -1 when there is none. The index of targets_ must match that
// of survey_.disks, so both are set together here.
void MirrorWizardModel::SetSurvey(CloneSurvey survey) {
  survey_ = std::move(survey);
  targets_.assign(survey_.disks.size(), false);
  source_ = survey_.disks.empty() ? -1 : survey_.disks.front().diskNumber;
}

const CloneDiskRecord *MirrorWizardModel::Disk(int number) const {
  for (const auto &d : survey_.disks)
    if (d.diskNumber == number)
      return &d;
  return nullptr;
}

// Also true when the check cannot tell which disks the system uses, so that an undecided disk is
// refused as a target.
bool MirrorWizardModel::HoldsRunningSystem(int disk) const {
  if (GetBootDiskNumber() == disk)
    return true;
  // The disks the running system has mounted; when they cannot be told, none is safe.
  const plat::system_disks::WriteRefusal refusal = plat::system_disks::may_write_disk(disk).refusal;
  return refusal == plat::system_disks::WriteRefusal::RunningSystem ||
         refusal == plat::system_disks::WriteRefusal::Unknown;
}

// Entering disk-to-disk mode drops the check mark of the source disk, which the other modes allow
// to be checked. Other marks are kept without testing them against the source.
void MirrorWizardModel::SetCloneMode(int mode) {
  mode_ = mode;
  if (mode == 0)
    for (size_t row = 0; row < survey_.disks.size(); ++row)
      if (survey_.disks[row].diskNumber == source_)
        targets_[row] = false;
}

std::vector<int> MirrorWizardModel::CheckedTargets() const {
  std::vector<int> out;
  for (size_t row = 0; row < targets_.size(); ++row)
    if (targets_[row])
      out.push_back(survey_.disks[row].diskNumber);
  return out;
}

// Makes the row the source and unchecks it as a target in every mode. A row outside the table is
// ignored.
void MirrorWizardModel::SourceRowClick(size_t row) {
  if (row >= survey_.disks.size())
    return;
  source_ = survey_.disks[row].diskNumber;
  targets_[row] = false;
}

// Looks for a reason to refuse the disk and unmounts its volumes on the way. A volume already
// unmounted is not mounted again when a later letter or a later target is refused, so call it only
// when a start is really wanted.
std::optional<CloneNotice> MirrorWizardModel::TargetInUse(int disk) const {
  // Only image-to-disk reads from a file. Overwriting the disk that holds that file would destroy
  // the source during the clone, so this is tested before anything is unmounted.
  if (mode_ == 2 && imageToRead.size() >= 2 && imageToRead[1] == ':') {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(imageToRead[0])));
    if (GetDiskNumberFromDriveLetter(letter) == disk)
      return CloneNotice{Format("クローン先に、イメージファイルのあるドライブ(%c:)を含むハードディ"
                                "スクが選択されています。\n\n別のクローン先を選択してください。",
                                letter),
                         plat::Icon::None};
  }
  char letters[32] = {};
  // The clamp turns a negative count into an empty loop and keeps a large one inside the buffer.
  const int n = std::clamp(GetDriveLetterFromDiskNumber(disk, letters), 0, 26);
  for (int i = 0; i < n; ++i) {
    const char letter = letters[i];
    if (letter == 0 || !plat::fs::is_mounted(letter))
      continue;
    // The mount state is asked again after a successful unmount, because a volume that is still
    // mounted must block the clone.
    if (!plat::fs::unmount(letter).ok() || plat::fs::is_mounted(letter))
      return CloneNotice{Format("クローン先 [ディスク%d] のドライブ(%c:)は使用中です。\n\nドライブ"
                                "の使用を終えてから、クローンを開始してください。",
                                disk, letter),
                         plat::Icon::None};
  }
  // What the wizard cannot take away itself: a volume mounted by the host or another program,
  // or the source of a copy of this process.
  const plat::system_disks::WriteCheck check = plat::system_disks::may_write_disk(disk);
  // This runs after the unmounting, so mounts that could be taken down no longer count. The
  // running-system and unknown refusals are not handled here; CheckStart asks HoldsRunningSystem
  // before it calls this method.
  if (check.refusal == plat::system_disks::WriteRefusal::MountedVolume ||
      check.refusal == plat::system_disks::WriteRefusal::GuardedSource)
    return CloneNotice{Format("クローン先 [ディスク%d] は使用中です。\n%s\n\n使用を終えてから、"
                              "クローンを開始してください。",
                              disk, check.why.c_str()),
                       plat::Icon::None};
  return std::nullopt;
}

std::optional<CloneNotice> MirrorWizardModel::TargetRowClick(size_t row) {
  if (row >= survey_.disks.size())
    return std::nullopt;
  // Unchecking needs no test, so it comes before the refusals; a disk that has become unsuitable
  // can still be deselected.
  if (targets_[row]) {
    targets_[row] = false;
    return std::nullopt;
  }
  const CloneDiskRecord &d = survey_.disks[row];
  if (HoldsRunningSystem(d.diskNumber))
    return CloneNotice{kBootDiskTarget, plat::Icon::None};
  std::optional<CloneNotice> warning;
  // The comparisons with the source apply to disk-to-disk only. In the other modes source_ may
  // still hold a disk number, but it is not what gets written to the target.
  if (mode_ == 0 && source_ != -1) {
    const CloneDiskRecord *src = Disk(source_);
    if (d.diskNumber == source_)
      return CloneNotice{kSameDiskTarget, plat::Icon::None};
    if (src && src->bytesPerSector != d.bytesPerSector)
      return CloneNotice{
          Format("１セクターのサイズがクローン元と異なるハードディスクを選択することはできません。"
                 "\n\nクローン元の１セクターのサイズ : %ld\nクローン先の１セクターのサイズ : %ld",
                 static_cast<long>(src->bytesPerSector), static_cast<long>(d.bytesPerSector)),
          plat::Icon::None};
    if (src && src->removable && !d.removable)
      warning = CloneNotice{
          "クローン元にリムーバブルディスクが選択されています。\n\nクローン先がハードディスク/"
          "SSDの場合、\nクローンを行ってもクローン先のディスクにアクセスできない\n可能性があります"
          "。",
          plat::Icon::None};
  }
  // Reached with or without a warning: the removable-source notice informs the user but does not
  // prevent the check.
  targets_[row] = true;
  return warning;
}

// Tests the choice in the order the user would correct it and returns at the first refusal. The
// disks are tested again although TargetRowClick did so, because the mode, source or mounts may
// have changed since the click.
MirrorWizardModel::StartCheck MirrorWizardModel::CheckStart() const {
  StartCheck check;
  auto refuse = [&](std::string text, plat::Icon icon = plat::Icon::None) {
    check.refusal = CloneNotice{std::move(text), icon};
    return check;
  };
  const std::string kSmaller =
      "===警告===\nクローン元より容量の少ないハードディスクがクローン先に\n選択されました。クローン"
      "先の容量を超える部分のセクターは\nコピーされないため、クローン先ディスクは正常に使用できませ"
      "ん。\n========\n\nこのままクローンを開始してよろしいでしょうか？";
  check.question = "クローンを開始しますか？";
  const auto targets = CheckedTargets();
  const CloneDiskRecord *src = Disk(source_);
  if (mode_ == 0 || mode_ == 1) {
    if (!src)
      return refuse("クローン元ハードディスクを選択してください。");
  }
  if (mode_ == 0) {
    if (targets.empty())
      return refuse("クローン先ハードディスクを選択してください。");
    for (int t : targets) {
      if (t == source_)
        return refuse("クローン元とクローン先で同じハードディスクが選択されています。");
      // A target that became the running system's since it was checked is refused again.
      if (HoldsRunningSystem(t))
        return refuse(kBootDiskTarget);
      // HoldsRunningSystem must come first: TargetInUse unmounts volumes, which must not be tried
      // on the running system's disk.
      if (auto inUse = TargetInUse(t))
        return refuse(inUse->text);
      // One smaller target is enough to change the question, and later targets do not change it
      // back. A 500 GB source with targets of 1 TB and 250 GB asks the warning question.
      if (const auto *d = Disk(t); d && DiskBytes(*d) < DiskBytes(*src))
        check.question = kSmaller;
    }
  } else if (mode_ == 1) {
    if (imageToWrite.empty())
      return refuse("イメージファイルの保存先を選択してください。");
    // Only a letter followed by a colon counts as a drive; anything else gives 0, which skips the
    // same-disk test.
    const char letter =
        imageToWrite.size() >= 2 && imageToWrite[1] == ':' &&
                std::isalpha(static_cast<unsigned char>(imageToWrite[0]))
            ? static_cast<char>(std::toupper(static_cast<unsigned char>(imageToWrite[0])))
            : 0;
    if (letter && GetDiskNumberFromDriveLetter(letter) == source_)
      return refuse(Format("イメージファイルの保存先に、\nクローン元ディスク内にあるドライブ(%c:)"
                           "が選択されています。\n\n別の保存先を選択してください。",
                           letter));
    // Free space stays 0 when the path has no drive letter, so such a path is refused for lack of
    // space whenever the source has a size.
    uint64_t total = 0, free = 0;
    if (letter)
      GetDriveSize(letter, &total, &free);
    const uint64_t size = DiskBytes(*src);
    // Both figures use the unit of the free space, so that they can be compared directly in the
    // message.
    if (size > free)
      return refuse("イメージファイルの保存先の空き容量が足りません。\n別の保存先を選択してくださ"
                    "い。\n\n" +
                    InUnit("クローン元ディスク : ", size, free, true) + "\n" +
                    InUnit("保存先の空き容量 : ", free, free, true));
    // FAT file sizes end at 4294967295 bytes. The file system name is matched by its first three
    // letters in either case, so "FAT32" is caught and "exFAT" is not.
    if (size >= 4294967295ULL)
      for (const auto &v : survey_.volumes)
        if (v.letter == letter && v.fileSystem.size() >= 3 &&
            std::toupper(static_cast<unsigned char>(v.fileSystem[0])) == 'F' &&
            std::toupper(static_cast<unsigned char>(v.fileSystem[1])) == 'A' &&
            std::toupper(static_cast<unsigned char>(v.fileSystem[2])) == 'T')
          return refuse(Format("イメージファイルの保存先ドライブ(%c:)は、\nファイルシステムの制限"
                               "により\n4GB以上のファイルが保存できません。\n別の保存先を選択し"
                               "てください。",
                               letter));
  } else {
    if (imageToRead.empty())
      return refuse("イメージファイルを選択してください。");
    if (targets.empty())
      return refuse("クローン先ハードディスクを選択してください。");
    auto host = plat::fs::host_path(imageToRead, plat::fs::Access::Read);
    std::ifstream in;
    if (host.ok())
      in.open(*host, std::ios::binary);
    // Opening the file proves that it can be read now, which a resolved path alone does not.
    if (!host.ok() || !in)
      return refuse(Format("クローン元 [%s] にアクセスできません。クローンを中断します。(1)",
                           imageToRead.c_str()),
                    plat::Icon::Error);
    // The size is the position at the end of the file; tellg answers -1 on failure, which the next
    // test refuses before the value is cast to unsigned.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
      return refuse(Format("クローン先 [%s] にアクセスできません。クローンを中断します。(2)",
                           imageToRead.c_str()),
                    plat::Icon::Error);
    for (int t : targets) {
      if (HoldsRunningSystem(t))
        return refuse(kBootDiskTarget);
      if (auto inUse = TargetInUse(t))
        return refuse(inUse->text);
      if (const auto *d = Disk(t); d && DiskBytes(*d) < static_cast<uint64_t>(size))
        check.question = kSmaller;
    }
  }
  return check;
}

// Prepares `job` for one run from the current choice. The caller should have passed CheckStart,
// since nothing is tested here.
void MirrorWizardModel::FillJob(CloneJob &job, CloneLog *log,
                                std::atomic<int32_t> *errorOption) const {
  job.Reset();
  // The cause from an earlier run has to go, or Tick could show it with a new error.
  if (log != nullptr)
    log->ClearCause();
  const auto targets = CheckedTargets();
  for (size_t i = 0; i < targets.size() && i < kMaxCloneTargets; ++i)
    job.targets[i] = 0x80 + targets[i];
  job.log = log;
  job.sourceDisk = source_;
  // The job borrows the table and does not own it. SetSurvey must not be called while the worker
  // runs, as it would leave this pointer dangling.
  job.disks = survey_.disks.data();
  job.diskCount = static_cast<int32_t>(survey_.disks.size());
  job.blockSectors = kCloneBlockSectors;
  job.errorOption = errorOption;
  if (mode_ == 1)
    job.imagePath = imageToWrite;
  else if (mode_ == 2)
    job.imagePath = imageToRead;
}

// Reads the job's counters and result once each and builds the display from those copies, so that
// one tick stays consistent while the worker goes on. The job itself is not changed.
CloneTick MirrorWizardModel::Tick(const CloneJob &job, WorkPace &pace, int bar,
                                  uint64_t nowMs) const {
  CloneTick tick;
  const uint64_t last = job.lastSector.load();
  const uint64_t current = job.currentSector.load();
  const int32_t result = job.result.load();
  // A length of 0 means there is no total yet; skipping the block avoids a division by zero and
  // leaves the controls as they are.
  if (last != 0) {
    tick.counter =
        Format("クローン中のセクター : %llu / %llu", static_cast<unsigned long long>(current),
               static_cast<unsigned long long>(last));
    // The last sectors may still be on their way to the disk: 100 belongs to the end.
    const int percent = static_cast<int>(std::min<uint64_t>(current * 100 / last, 99));
    // A percentage that has not grown leaves the bar and its text unset, so the dialog keeps the
    // old ones.
    if (percent > bar) {
      tick.bar = percent;
      tick.percent = Format("%3d %%", percent);
    }
    // From the rate of the whole run of this target so far, not of the last second alone.
    pace.Report(current, nowMs);
    if (const auto left = pace.LeftMs(last))
      tick.remaining = HoursMinutesSeconds(*left);
  }
  switch (result) {
  case kCloneRunning:
    break;
  case kCloneCancelled:
    tick.ended = true;
    tick.endText = "クローンをキャンセルしました。";
    break;
  // Overrides whatever the counters gave above, since they may have been read just before the last
  // sectors were counted.
  case kCloneFinished:
    tick.ended = true;
    tick.endIcon = plat::Icon::Info;
    tick.endText = mode_ == 1 ? "クローンを完了しました。"
                              : "クローンを完了しました。\nコンピューターの電源を切り、クローン先"
                                "のハードディスクを取り外してください。";
    tick.bar = 100;
    tick.percent = Format("%3d %%", 100);
    tick.remaining = HoursMinutesSeconds(0);
    break;
  // Any result not named above ends the run as an error, so an unexpected value cannot leave the
  // dialog waiting.
  default:
    tick.ended = true;
    tick.endText = "クローン中にエラーが発生しました。";
    break;
  }
  tick.boxText = tick.endText;
  // Only the message box gets the cause; endText stays short for the log.
  if (result == kCloneError && job.log != nullptr && !job.log->Cause().empty())
    tick.boxText += "\n\n" + job.log->Cause();
  return tick;
}
