// Inspection of the USB target disk.
#include "rescueforge/app/usb_target.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/storage.h"
#include "platform/text.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/app/usb_disk.h"
#include "rescueforge/app/usb_media_writer.h"
#include "rescueforge/builder/pipeline_utils.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kText200 = "現在、起動中のハードディスクの形式と選択されたUSBハードディスクの"
                                 "形式が異なるため、処理を続行することができません。";
constexpr const char *kText201 = "USBハードディスクのチェック処理でエラーが発生しました。";
constexpr const char *kText202 =
    "選択されたUSBハードディスクには、「Windows PE "
    "起動用メディアの作成」ツールで作成されたパーティションが存在しません。\n\n初めて「Windows PE "
    "起動用メディア」を作成する場合は、接続したUSBハードディスクのパーティションを全て削除して、デ"
    "ィスク全体を「未割り当て」の状態にしてから再度実行してください。";
constexpr const char *kText342 =
    "対象のUSBハードディスクにドライブを作成します。\n起動用メディアの作成を開始しますか？";
constexpr const char *kText351 =
    "選択したUSBハードディスクは本ツールで作成した起動用メディアです。\n起動用ドライブのみを現在の"
    "製品で上書きします。\n(「ZELKPEDATA」ドライブの消去は行われません)"
    "\n\n起動用メディアの作成を開始しますか？";

// GPT type of the Microsoft reserved partition. CheckUsbHardDisk does not count it, so a GPT disk
// holding nothing else is treated as empty.
const plat::Guid kMsrType = *plat::parse_guid("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");

// The three types SetHiddenToUsbPartitions produces: 0x07, 0x0B and 0x0C with bit 0x10 added.
// Masking with 0x0F gives the visible type back.
bool IsHiddenMbrType(uint8_t type) { return type == 0x17 || type == 0x1B || type == 0x1C; }

bool IsBootLabel(const std::string &label) {
  // Compared without regard to case, so a label changed only in case still identifies the boot
  // partition.
  return plat::text::iequals_windows(label, kBootLabel);
}

// Whether "sources\boot.wim" exists on the lettered volume.
bool LetterHoldsBootWim(char letter) {
  auto path = plat::fs::host_path(std::string(1, letter) + ":\\sources\\boot.wim");
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

std::string DiskPath(int disk) {
  auto machine = plat::current_machine();
  // The disk number is an index into the machine's disk list; a number outside it gives an empty
  // path.
  if (!machine || disk < 0 || static_cast<size_t>(disk) >= (*machine)->disks.size())
    return {};
  return (*machine)->disks[static_cast<size_t>(disk)].path.string();
}

// Whether an unlettered partition holds BOOT.WIM in its "sources" folder, read without a mount
// or a letter: FAT through mtools at the partition's offset, NTFS through ntfsls on a device
// over the partition.
bool PartitionHoldsBootWim(int disk, const plat::storage::PartitionEntry &p) {
  auto d = plat::storage::Disk::open(disk);
  if (!d)
    return false;
  // The file system decides which tool can read the folder. An unrecognised one counts as holding
  // no boot image.
  auto fsKind = plat::storage::probe_file_system(*d, p.offset);
  if (!fsKind)
    return false;
  std::string listing;
  if (*fsKind == plat::storage::FileSystem::Ntfs) {
    // `dev` must stay alive until ntfsls has finished, as the tool reads through its path.
    auto dev = plat::fs::RangeDevice::attach(disk, p.offset, p.length);
    if (!dev)
      return false;
    auto r = plat::run("ntfsls", {"-f", "-p", "/sources", dev->path()});
    if (!r || r->exit_code != 0)
      return false;
    listing = r->output;
  } else {
    // mtools takes a byte offset after "@@", so a partition at 1 MiB is addressed as the disk's
    // path followed by "@@1048576".
    const std::string image = DiskPath(disk) + "@@" + std::to_string(p.offset);
    auto r = plat::run("mdir", {"-b", "-i", image, "::/sources"});
    if (!r || r->exit_code != 0)
      return false;
    listing = r->output;
  }
  // Uppercased first, because the listing shows names as stored and "boot.wim" must match as well.
  const std::string upper = plat::text::to_upper_windows(listing);
  return upper.find("BOOT.WIM") != std::string::npos;
}

// The suffix tells which step failed: (1) reading the layout, (3) clearing the GPT attributes, (5)
// changing the MBR type.
void ShowCheckError(const char *suffix) {
  const std::string text = std::string(kText201) + suffix;
  PostStepText(text);
  plat::message(text, kAppTitle, plat::Icon::Error);
}

} // namespace

bool SystemDiskIsGpt() {
  auto drive = plat::letters::system_drive();
  std::optional<int> disk;
  // The system drive's letter is tried first; the machine's recorded system disk serves as
  // fallback when the letter leads to no disk. If neither is known the answer is false, which
  // callers treat as MBR.
  if (drive)
    if (auto v = plat::letters::volume_of_letter(*drive); v && v->disk >= 0)
      disk = v->disk;
  if (!disk)
    if (auto m = plat::current_machine(); m && (*m)->system_disk)
      disk = (*m)->system_disk;
  if (!disk)
    return false;
  auto layout = plat::storage::read_layout(*disk);
  return layout && layout->style == plat::storage::PartitionStyle::Gpt;
}

int CheckUsbHardDisk(int disk, char *bootLetter) {
  *bootLetter = 0;
  // A letter is secured before any question is asked, since the check below may need one to look
  // into an unlettered partition. Without a free letter the job stops here.
  auto freeLetter = plat::letters::next_free_letter();
  if (!freeLetter) {
    plat::message("USBハードディスクに割り当て可能な\nドライブレターがありません。", kAppTitle,
                  plat::Icon::Error);
    return 0;
  }
  PostStepText("USBハードディスクをチェックしています...");
  auto layout = plat::storage::read_layout(disk);
  if (!layout) {
    ShowCheckError("(1)");
    return 0;
  }
  std::vector<plat::storage::PartitionEntry> counted;
  for (const auto &p : layout->partitions) {
    // What counts depends on the style: GPT leaves out the reserved partition, MBR leaves out
    // empty entries and the extended container. Logical partitions inside the container do count.
    if (layout->style == plat::storage::PartitionStyle::Gpt ? p.type_guid == kMsrType
                                                            : (p.mbr_type == 0 || p.extended))
      continue;
    counted.push_back(p);
  }
  // Answer 1 with *bootLetter still 0 means a new medium: MakeBootPartitionToUsbHdd partitions the
  // disk when it has no letter. Answer 1 with a letter makes it reformat that drive alone.
  if (counted.empty()) {
    if (plat::ask(kText342, kAppTitle, plat::Buttons::YesNo, plat::Icon::Info) != plat::Answer::Yes)
      return 0;
    PostStepText("===== PE起動ドライブを新規作成 =====");
    return 1;
  }
  const bool gpt = layout->style == plat::storage::PartitionStyle::Gpt;
  // Refused before anything is changed: a reused boot drive keeps its table, so a style that
  // differs from the system's would remain.
  if (gpt != SystemDiskIsGpt()) {
    PostStepText("ハードディスクの方式(MBR,GPT)が異なるため処理を中断");
    plat::message(kText200, kAppTitle, plat::Icon::Warning);
    return 0;
  }
  // The boot partition candidate, found by its label without changing anything.
  const plat::storage::PartitionEntry *candidate = nullptr;
  // The label is read from the disk itself because a hidden partition has no letter. `candidate`
  // points into `counted`, which must not change from here on.
  for (const auto &p : counted)
    if (IsBootLabel(ProbePartitionLabel(disk, p.offset, p.length))) {
      candidate = &p;
      break;
    }
  auto refuse = [] {
    PostStepText("選択されたUSBハードディスクは処理対象として使用不可");
    plat::message(kText202, kAppTitle, plat::Icon::Error);
    return 0;
  };
  if (!candidate)
    return refuse();
  if (plat::ask(kText351, kAppTitle, plat::Buttons::YesNo, plat::Icon::Info) != plat::Answer::Yes)
    return 0; // declined: nothing was changed, nothing more to say
  // This copy holds the original attributes and type byte, which the undo at the end writes back.
  const plat::storage::PartitionEntry part = *candidate;
  // Accepted: the partition is made visible, with its own attribute word kept for the undo.
  bool changed = false;
  // Remembered so that the undo removes a letter gained here but leaves one the partition already
  // had.
  char letterBefore = 0;
  if (auto v = plat::letters::volume_at(disk, part.offset))
    letterBefore = v->letter;
  // Writing 0 clears both the hidden and the no-letter bit. A word that is already 0 is left alone
  // and needs no undo.
  if (gpt && part.attributes != 0) {
    if (!SetGptPartitionAttributes(disk, part.number, 0)) {
      ShowCheckError("(3)");
      return 0;
    }
    changed = true;
  } else if (!gpt && IsHiddenMbrType(part.mbr_type)) {
    // Masking removes the hidden bit: 0x17 becomes 0x07 and 0x1C becomes 0x0C.
    if (!SetMbrPartitionType(disk, part.number, part.mbr_type & 0x0F)) {
      ShowCheckError("(5)");
      return 0;
    }
    changed = true;
    plat::sleep_ms(5000);
  }
  // A visible volume may have taken a letter by itself; otherwise it is given the free one.
  char letter = 0;
  if (auto v = plat::letters::volume_at(disk, part.offset); v && v->letter)
    letter = v->letter;
  else if (auto a = plat::letters::assign_letter(disk, part.offset, *freeLetter))
    letter = *a;
  plat::sleep_ms(5000);
  if (letter) {
    auto v = plat::letters::volume_of_letter(letter);
    auto info = plat::letters::volume_information(letter);
    // The label on disk was only a hint. The letter must still lead to this disk, the mounted
    // volume must carry the label, and sources\boot.wim must exist before the drive is offered for
    // overwriting.
    if (v && v->disk == disk && info && IsBootLabel(info->label) && LetterHoldsBootWim(letter)) {
      PostStepText("===== PE起動ドライブを上書き =====");
      *bootLetter = letter;
      return 1;
    }
  }
  // Not a medium of this program after all: back to the state it was found in.
  if (letter && letter != letterBefore)
    (void)plat::letters::remove_letter(letter);
  // Runs after the letter has been taken back, and writes the saved values rather than computed
  // ones, so other attribute bits return as well.
  if (changed) {
    if (gpt)
      (void)SetGptPartitionAttributes(disk, part.number, part.attributes);
    else
      (void)SetMbrPartitionType(disk, part.number, part.mbr_type);
    plat::sleep_ms(5000);
  }
  return refuse();
}

int SetLetterToZelkPEToolDrive(int disk) {
  auto volumes = plat::letters::volumes();
  if (!volumes)
    return 0;
  for (const auto &v : *volumes) {
    // Partitions that already have a letter are skipped, so 0 can also mean that there was nothing
    // to do.
    if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.disk != disk || v.letter)
      continue;
    if (!IsBootLabel(ProbePartitionLabel(disk, v.partition.offset, v.partition.length)))
      continue;
    for (char c = 'C'; c <= 'Z'; ++c) {
      // Bit 0 stands for A, so C is bit 2 and E is bit 4 (0x10). The mask is read again for each
      // letter and thus reflects the current state.
      if (plat::letters::logical_drives() & (1u << (c - 'A')))
        continue;
      if (plat::letters::assign_letter(disk, v.partition.offset, c))
        return 1;
      // A refused letter is logged and the next free one is tried, up to Z.
      GetPEMakerLog().WriteLog(4, "FAILED: %s (Line: %d, Code = %lu)",
                               "?SetLetterToZelkPEToolDrive@@YAHH@Z", 1577,
                               static_cast<unsigned long>(plat::last_error()));
    }
  }
  return 0;
}

int HasZelkPEToolBootWim(int disk) {
  auto volumes = plat::letters::volumes();
  if (!volumes)
    return 0;
  for (const auto &v : *volumes) {
    if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.disk != disk)
      continue;
    if (!IsBootLabel(ProbePartitionLabel(disk, v.partition.offset, v.partition.length)))
      continue;
    // A lettered volume is searched through its mounted folder, an unlettered one with the tools
    // on the raw partition. Neither way assigns a letter or changes the disk.
    if (v.letter) {
      auto root = plat::fs::host_path(std::string(1, v.letter) + ":\\sources");
      if (root && !rescueforge::FindFileByUpperName(root->string(), "BOOT.WIM").empty())
        return 1;
    } else if (PartitionHoldsBootWim(disk, v.partition)) {
      return 1;
    }
  }
  return 0;
}

void CheckUsbMemory(int disk, char *bootLetter) {
  *bootLetter = 0;
  PostStepText("USBメモリーをチェックしています...");
  auto layout = plat::storage::read_layout(disk);
  // A GPT or unreadable stick skips the whole search and is reported as a new medium, with
  // *bootLetter left at 0.
  if (layout && layout->style != plat::storage::PartitionStyle::Gpt) {
    for (const auto &p : layout->partitions)
      if (!p.logical && p.number <= 4 && IsHiddenMbrType(p.mbr_type)) {
        // Undoes the hiding first: the label search and the letter assignment below need a visible
        // partition. The pause follows only a successful change.
        if (SetMbrPartitionType(disk, p.number, p.mbr_type & 0x0F))
          plat::sleep_ms(5000);
        // One partition at most is made visible, matching SetHiddenToUsbPartitions, which hides
        // just one.
        break;
      }
    if (SetLetterToZelkPEToolDrive(disk))
      plat::sleep_ms(5000);
    // Read after the letter assignment, so that a letter given just now is included.
    auto volumes = plat::letters::volumes();
    if (volumes)
      for (const auto &v : *volumes) {
        if (v.kind != plat::letters::VolumeEntry::Kind::Partition || v.disk != disk || !v.letter)
          continue;
        auto info = plat::letters::volume_information(v.letter);
        // Both the label and the boot image are required; a stick that merely has the same label
        // is not taken for an existing medium.
        if (info && IsBootLabel(info->label) && LetterHoldsBootWim(v.letter)) {
          *bootLetter = v.letter;
          PostStepText("===== 作成済みUSBメモリーを更新 =====");
          return;
        }
      }
  }
  PostStepText("===== 起動用USBメモリーを新規作成 =====");
}
