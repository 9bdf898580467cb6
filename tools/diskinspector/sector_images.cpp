// DiskInspector's sector image export and MBR image save, restore and erase.
#include "tools/diskinspector/sector_images.h"

#include <algorithm>

#include <fstream>
#include <vector>

#include "platform/prompt.h"
#include "platform/system_disks.h"
#include "tools/diskinspector/output_file.h"
#include "tools/diskinspector/text_format.h"

namespace {

// Writes the boot and partition table sectors of disks to image files, and saves, restores or
// erases a disk's master boot record. ExportSectorImages runs an Exporter over each surveyed disk,
// choosing the sectors by partition style. Export and save both read through ReadOrZeros, so an
// unreadable sector ends up as zeros in the image, and RestoreMbrImage refuses an image whose
// first sector is all zeros. Restore and erase first pass MayWriteDisk, then ask the user for
// confirmation, and write only after that.
constexpr const char *kCaption = "DiskInspector";

// The running system's disk, one with a volume mounted outside the suite and a copy's source
// keep their first sectors: the refusal says why, and nothing is asked or written.
bool MayWriteDisk(int disk) {
  // The reason is shown here, so callers simply return false without another message.
  const auto check = plat::system_disks::may_write_disk(disk);
  if (check.allowed())
    return true;
  plat::message(check.why, kCaption, plat::Icon::None);
  return false;
}

// Reads `count` sectors into a zeroed buffer; a failed read leaves the zeros.
std::vector<uint8_t> ReadOrZeros(const DiskInfoRecord &disk, uint64_t lba, uint64_t count) {
  std::vector<uint8_t> buf(count * disk.bytesPerSector, 0);
  // A sector size of 0 gives an empty buffer, and no read is attempted.
  if (!buf.empty())
    ReadSector(disk.diskNumber, lba, count, buf.data(), disk.bytesPerSector);
  return buf;
}

// Keeps references to the target and the survey, so both must outlive it; it counts only the files
// that were really written.
class Exporter {
public:
  Exporter(const ExportTarget &target, const DiskSurvey &survey)
      : target_(target), survey_(survey) {}

  void Disk(const DiskInfoRecord &disk) {
    Save(disk, "_MBR", 0, 1);
    if (disk.partitionStyle == 3) {
      // The GPT header sits in sector 1 with its entries behind it, so this covers sectors 1 to
      // 33.
      Save(disk, "_GPTHeader1", 1, 33);
      // The backup copy takes the last 33 sectors: with 1000 sectors it starts at 967. On a
      // smaller disk the unsigned subtraction would wrap, so the start becomes 0.
      Save(disk, "_GPTHeader2", disk.totalSectors >= 33 ? disk.totalSectors - 33 : 0, 33);
      if (disk.layout)
        for (const SK_PARTITION_INFORMATION_EX &e : disk.layout->entries)
          BootSector(disk, EntryStartSector(e, disk.bytesPerSector));
    } else if (disk.partitionStyle == 1 && disk.layout) {
      for (const SK_PARTITION_INFORMATION_EX &e : disk.layout->entries) {
        const uint64_t start = EntryStartSector(e, disk.bytesPerSector);
        // Extended entries are tested first, so only another kind of entry starting at sector 0
        // ends the walk. Sector 0 itself is already saved as "_MBR".
        if (IsExtendedEntry(e))
          Save(disk, "_" + std::to_string(start) + "_EPBR", start, 1);
        else if (start == 0)
          break;
        else
          BootSector(disk, start);
      }
    }
  }

  int written() const { return written_; }

private:
  // A partition with a drive letter is named after it, such as "_CdriveBPB"; otherwise its start
  // sector is used, such as "_2048_BPB".
  void BootSector(const DiskInfoRecord &disk, uint64_t start) {
    if (const DriveLetterRecord *l = survey_.LetterAt(disk.diskNumber, start))
      Save(disk, std::string("_") + l->letter + "driveBPB", start, 1);
    else
      Save(disk, "_" + std::to_string(start) + "_BPB", start, 1);
  }

  void Save(const DiskInfoRecord &disk, const std::string &part, uint64_t lba, uint64_t count) {
    // No separator is inserted, so the folder must end with one: "out/", "disk", disk 0 and "_MBR"
    // give "out/disk0_MBR.img". A failed write is just not counted and the export goes on.
    const std::string path =
        target_.folder + target_.base + std::to_string(disk.diskNumber) + part + ".img";
    if (WriteWholeFile(path, ReadOrZeros(disk, lba, count)))
      ++written_;
  }

  const ExportTarget &target_;
  const DiskSurvey &survey_;
  int written_ = 0;
};

} // namespace

// "C:\tools\a.b.exe" gives the folder "C:\tools\" and the base "a.b". Only the part behind the
// last separator is searched for a dot; without one the base is empty and file names begin with
// the disk number.
ExportTarget ExportTargetFromPath(std::string_view imagePath) {
  ExportTarget t;
  const size_t sep = imagePath.find_last_of("\\/");
  std::string_view name = imagePath;
  if (sep != std::string_view::npos) {
    t.folder = std::string(imagePath.substr(0, sep + 1));
    name = imagePath.substr(sep + 1);
  }
  const size_t dot = name.rfind('.');
  t.base = std::string(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot));
  return t;
}

int ExportSectorImages(const DiskSurvey &survey, const ExportTarget &target, bool interactive) {
  if (survey.disks.empty())
    return 0;
  Exporter exporter(target, survey);
  for (const DiskInfoRecord &disk : survey.disks)
    exporter.Disk(disk);
  if (interactive)
    plat::message("セクターの情報を出力しました。", kCaption, plat::Icon::Info);
  return exporter.written();
}

bool SaveMbrImage(const DiskInfoRecord &disk, std::string_view path) {
  AtomicFile file;
  if (!file.Open(path))
    return false;
  if (!file.Write(ReadOrZeros(disk, 0, kMbrImageSectors)) || !file.Commit())
    return false;
  // A string_view need not end in a null character, so its length is passed along with the
  // pointer.
  plat::message(
      FormatText("ディスク %d のマスターブートレコードの内容を\n%.*s\nのイメージファイルに"
                 "保存しました。",
                 disk.diskNumber, static_cast<int>(path.size()), path.data()),
      kCaption, plat::Icon::Info);
  return true;
}

// Every check and question comes before the single WriteSector call, so each earlier return leaves
// the disk as it was.
bool RestoreMbrImage(const DiskInfoRecord &disk, std::string_view path) {
  if (!MayWriteDisk(disk.diskNumber))
    return false;
  const std::string shown(path);
  const uint64_t imageBytes = uint64_t{kMbrImageSectors} * disk.bytesPerSector;
  auto host = ResolveOutputPath(path);
  std::ifstream in;
  if (host)
    in.open(*host, std::ios::binary);
  if (!in.is_open()) {
    plat::message(shown + "\nをオープンできませんでした。", kCaption, plat::Icon::None);
    return false;
  }
  std::error_code ec;
  // host is set here, since the stream could not have opened without it.
  const uint64_t length = std::filesystem::file_size(*host, ec);
  // The length must match exactly, and the lower limit of 512 keeps the signature bytes at 510 and
  // 511 inside the buffer.
  if (ec || length != imageBytes || imageBytes < 512) {
    plat::message("不正なMBRのイメージファイルです。", kCaption, plat::Icon::None);
    return false;
  }
  std::vector<uint8_t> image(imageBytes);
  in.read(reinterpret_cast<char *>(image.data()), static_cast<std::streamsize>(image.size()));
  if (static_cast<uint64_t>(in.gcount()) != imageBytes) {
    plat::message("MBRのイメージファイルを正しく読み込めませんでした。", kCaption,
                  plat::Icon::None);
    return false;
  }
  // A sector 0 of zeros is what the save leaves of a disk it could not read: no MBR to restore.
  if (std::all_of(image.begin(), image.begin() + disk.bytesPerSector,
                  [](uint8_t b) { return b == 0; })) {
    plat::message("不正なMBRのイメージファイルです。", kCaption, plat::Icon::None);
    return false;
  }
  if (image[510] != 0x55 || image[511] != 0xAA) {
    if (plat::ask(
            "MBRのイメージファイル内のブートシグニチャが不正です。\n\nこのMBRのイメージファイル"
            "を使用しますか？",
            kCaption, plat::Buttons::YesNo) != plat::Answer::Yes)
      return false;
  }
  in.close();
  if (plat::ask(FormatText("%s\nのイメージファイルから、\nディスク %d のマスターブートレコードを"
                           "復元しますか？",
                           shown.c_str(), disk.diskNumber),
                kCaption, plat::Buttons::YesNo, plat::Icon::Question) != plat::Answer::Yes)
    return false;
  if (plat::ask("本当によろしいですか？", kCaption, plat::Buttons::YesNo) != plat::Answer::Yes)
    return false;
  uint32_t sectors = kMbrImageSectors;
  // No is the preset answer, and anything but Yes keeps the disk's own table.
  if (plat::ask("パーティションテーブルを上書きしますか？", kCaption, plat::Buttons::YesNo,
                plat::Icon::Question, plat::Answer::No) != plat::Answer::Yes) {
    // Keep the disk's own signature and partition table (bytes 440-509), take the boot code
    // and the boot signature from the image.
    std::vector<uint8_t> current(disk.bytesPerSector, 0);
    // A failed read must stop here: the zeroed buffer would otherwise be merged in and wipe the
    // partition table.
    if (ReadSector(disk.diskNumber, 0, 1, current.data(), disk.bytesPerSector) != 1) {
      plat::message("マスターブートレコードの書き換えに失敗しました。", kCaption, plat::Icon::None);
      return false;
    }
    // The end is exclusive, so 70 bytes are copied; the table's four 16-byte entries fill 446 to
    // 509.
    std::copy(current.begin() + 440, current.begin() + 510, image.begin() + 440);
    // On a GPT disk the sectors behind sector 0 hold the GPT header and its entries (and, on
    // old layouts, the first partition's start): the disk's own table is kept, so only sector 0
    // is written.
    if (disk.partitionStyle == 3)
      sectors = 1;
  }
  if (WriteSector(disk.diskNumber, 0, sectors, image.data(), disk.bytesPerSector) != 1) {
    plat::message("マスターブートレコードの書き換えに失敗しました。", kCaption, plat::Icon::None);
    return false;
  }
  plat::message("マスターブートレコードを書き換えました。", kCaption, plat::Icon::Info);
  return true;
}

// Only sector 0 is overwritten, but as a whole, so the partition table in it goes along with the
// boot code. Both questions preset No, so pressing Enter through them erases nothing.
bool EraseMbr(const DiskInfoRecord &disk) {
  const int n = disk.diskNumber;
  if (!MayWriteDisk(n))
    return false;
  if (plat::ask(
          FormatText("ディスク%dのマスターブートレコード(MBR)を消去します。\nこの操作を実行すると、"
                     "ディスク%"
                     "dに保存されているデータにアクセスできなくなります。\n\n処理を続行しますか？",
                     n, n),
          kCaption, plat::Buttons::YesNo, plat::Icon::Question,
          plat::Answer::No) != plat::Answer::Yes)
    return false;
  if (plat::ask("本当によろしいですか？", kCaption, plat::Buttons::YesNo, plat::Icon::None,
                plat::Answer::No) != plat::Answer::Yes)
    return false;
  std::vector<uint8_t> zeros(disk.bytesPerSector, 0);
  // With a sector size of 0 there is nothing to write, which is reported as a failure.
  if (zeros.empty() || WriteSector(n, 0, 1, zeros.data(), disk.bytesPerSector) != 1) {
    plat::message("エラーが発生したため、マスターブートレコードが消去できませんでした。", kCaption,
                  plat::Icon::None);
    return false;
  }
  plat::message(
      FormatText("ディスク%dのマスターブートレコードを消去しました。\nコンピューターを再起動"
                 "してください。",
                 n),
      kCaption, plat::Icon::Info);
  return true;
}
