// Disc output and its read-back.
#include "rescueforge/app/optical_output.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libs/opticalwriter/opticalwriter.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/prompt.h"
#include "rescueforge/app/build_report.h"
#include "rescueforge/app/pe_maker_log.h"
#include "rescueforge/app/rf_texts.h"
#include "rescueforge/builder/builder_paths.h"

// Burns an ISO image to a disc and compares the disc with the image, asking the user when the
// drive or medium is not ready. BurnIsoToDisc has to run before VerifyDiscWithIso, because it
// stores the image's length in g_nIsoBlocks and the read-back covers just that many blocks. While
// g_bImapiReady is 0, the waits for a medium do not query the drive and let the work go on. A
// refused read-back is kept in g_bVerifyDeclined, which later read-backs test before they compare
// anything.
std::atomic<int> g_bImapiReady{0};
std::atomic<uint64_t> g_nIsoBlocks{0};
std::atomic<int> g_bVerifyDeclined{0};

namespace {

constexpr const char *kText8 = "手動でCD/DVDドライブのトレイを開けてください。";
constexpr const char *kText72 = "CD/DVDメディアへの書き込みが終了しました。";
constexpr const char *kText78 = "予期しないエラーが発生しました。";
constexpr const char *kText43 = "空のメディアを挿入してください。";
constexpr const char *kText80 = "空のメディアを挿入してください。\n準備ができたら「OK」を押してくだ"
                                "さい。\n「キャンセル」を押すと書き込みを中止します。";
constexpr const char *kText86 =
    "CDR/"
    "DVDRへの書き込みに失敗しました。\n新しいメディアを挿入して「再試行」を押すと、現在のISOファイ"
    "ルを再度CDR/DVDRに書き込みます。\n「キャンセル」を押すと処理を終了します。";
constexpr const char *kText87 =
    "CDR/"
    "DVDR読み取り検査で10回以上失敗しました。\n続行しますか？\n\nドライブベイが開いている場合は、ド"
    "ライブベイを閉じてから「はい」を押してください。\n\nアクセスランプが点滅している場合は、しばら"
    "く待ってから［はい］を押して再試行してください。";
constexpr const char *kText340 =
    "メディアが挿入されていないか、容量が不足しています。\n以下のサイズを超えるメディアを挿入して「"
    "OK」を押してください。\n「キャンセル」を押すと書き込みを中止します。\n\n必要サイズ: %llu MB";
constexpr const char *kText88 = "ファイル %s が見つかりません。";
constexpr const char *kText89 = "CD/DVDに保存されたファイルの読み込みに失敗しました。";
constexpr const char *kText90 = "ファイルの検査で差異を検出しました。";
constexpr const char *kText93 = "ハードディスクのリードエラーが発生しました。";

// 262,144 bytes, or 512 blocks of 512 bytes: the largest step of the compare loop in
// VerifyDiscWithIso, so its two buffers hold any step.
constexpr size_t kChunkBytes = 512 * 512;

// Created at the first tray move made through it and destroyed when the process ends, where the
// destructor calls Imapi_unInit.
CCdrOperate &ProcessCdr() {
  static CCdrOperate cdr;
  return cdr;
}

// The disc of the drive, opened for reading only: a read-back never writes to it. A test
// machine's recorder holds its disc in its image file; on the host the disc library names the
// drive's device node, so the read-back reads what the drive reads.
plat::Result<plat::File> OpenDiscReadOnly(char letter) {
  auto machine = plat::current_machine();
  if (!machine)
    return machine.error();
  if ((*machine)->is_host) {
    char path[4096] = {};
    int length = 0;
    if (!Imapi_GetDevicePath(static_cast<char16_t>(letter), path, sizeof path, &length))
      return plat::fail(plat::kNotReady, "no readable disc drive");
    return plat::File::open(path, plat::FileAccess::Read);
  }
  auto volume = plat::letters::volume_of_letter(letter);
  if (!volume)
    return volume.error();
  if (volume->kind != plat::letters::VolumeEntry::Kind::Recorder)
    return plat::fail(plat::kInvalidFunction, "not an optical drive");
  const auto &recorders = (*machine)->recorders;
  // The index is checked from both sides before the cast is used to subscript: a negative number
  // would become a huge size_t.
  if (volume->recorder < 0 || static_cast<size_t>(volume->recorder) >= recorders.size())
    return plat::fail(plat::kNotReady, "no such recorder");
  const auto &rec = recorders[static_cast<size_t>(volume->recorder)];
  if (!rec.medium)
    return plat::fail(plat::kNotReady, "no medium");
  return plat::File::open(rec.image, plat::FileAccess::Read);
}

} // namespace

CCdrOperate::~CCdrOperate() { Imapi_unInit(); }

// Any value of open other than 1 closes the tray. A failed closing just returns 0, while a failed
// opening also asks the user to do it by hand.
int CCdrOperate::MoveTray(char letter, int open) {
  if (g_bImapiReady.load() && Imapi_MoveMedium(static_cast<char16_t>(letter), open == 1))
    return 1;
  if (open == 1)
    plat::message(kText8, kAppTitle, plat::Icon::Info);
  return 0;
}

int EjectDrive(char letter) {
  if (letter == 0)
    return 0;
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  auto volume = plat::letters::volume_of_letter(letter);
  if (!volume || volume->kind != plat::letters::VolumeEntry::Kind::Recorder) {
    // A failed lookup brings its own error code; a volume that was found but is no recorder has
    // none, so kInvalidFunction is logged for it.
    const unsigned long code = volume ? plat::kInvalidFunction : volume.error().code;
    GetPEMakerLog().WriteLog(4, "%c: のオープンエラー(%lu)", letter, code);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%c ドライブが見つかりませんでした。\nトレイをオープンできません。", letter);
    plat::message(text, kAppTitle, plat::Icon::Error);
    return 0;
  }
  // The eject goes through the disc library, which needs to be started for it.
  const bool started = g_bImapiReady.load() != 0;
  if (!started && !Imapi_Init()) {
    GetPEMakerLog().WriteLog(4, "%c: のイジェクトエラー(%lu)", letter,
                             static_cast<unsigned long>(Imapi_GetErrorCode()));
    return 0;
  }
  const int ejected = Imapi_MoveMedium(static_cast<char16_t>(letter), 1);
  if (!ejected)
    GetPEMakerLog().WriteLog(4, "%c: のイジェクトエラー(%lu)", letter,
                             static_cast<unsigned long>(Imapi_GetErrorCode()));
  // Ends only a use of the library that this call began. If g_bImapiReady was set on entry, other
  // code is still using the library and it has to stay started.
  if (!started)
    Imapi_unInit();
  return ejected ? 1 : 0;
}

// Makes a single attempt; the offer to try again is in BurnIsoToDisc. On failure the library's own
// message goes to the log and the user sees a general error text.
int BurnOneIso(char letter, const std::string &isoPath) {
  if (Imapi_Burn(static_cast<char16_t>(letter), isoPath.c_str())) {
    PostStepText(kText72);
    return 1;
  }
  char text[512] = {};
  int len = 0;
  // Logged as plain text rather than as a format, so a percent sign in the library's message does
  // no harm.
  if (Imapi_GetErrorMessage(text, sizeof text, &len))
    PELogText(4, text);
  plat::message(kText78, kAppTitle, plat::Icon::Error);
  return 0;
}

int WaitForBlankMedium(const std::string &drive) {
  if (drive.empty())
    return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  if (g_bImapiReady.load())
    Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
  int failures = 0;
  for (;;) {
    // Sleeping first gives a tray that was just closed a second before the first query, and sets
    // the pace of the later ones.
    plat::sleep_ms(1000);
    if (BuildCancelRequested().load())
      return 0;
    // Without the library the drive cannot be queried, so the medium is taken as present. The
    // cancel test stands before this, so a cancelled build still answers 0.
    if (!g_bImapiReady.load())
      return 1;
    uint64_t freeBytes = 0, totalBytes = 0;
    int blank = 0;
    if (Imapi_GetDiskInfo(static_cast<char16_t>(letter), &freeBytes, &totalBytes, &blank) == 1 &&
        blank)
      return 1;
    // Failures 1 to 5 go round again; the sixth opens the tray and asks. Retry closes the tray and
    // allows six new tries.
    if (++failures < 6)
      continue;
    ProcessCdr().MoveTray(letter, 1);
    // Cancel is the default: unattended, a drive without a blank disc ends the build.
    if (plat::ask(kText43, kAppTitle, plat::Buttons::RetryCancel, plat::Icon::Question,
                  plat::Answer::Cancel) != plat::Answer::Retry)
      return 0;
    Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
    failures = 0;
  }
}

int BurnIsoToDisc(const std::string &drive, const std::string &isoPath) {
  if (drive.empty())
    return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  // Paths stay UTF-8 end to end: the library takes them as they are.
  auto host = rescueforge::BuilderHostPath(isoPath, plat::fs::Access::Read);
  std::error_code ec;
  // A missing image ends the call before the user is asked for a disc.
  if (!host || !std::filesystem::is_regular_file(*host, ec))
    return 0;
  const uint64_t isoBytes = std::filesystem::file_size(*host, ec);
  // The read-back relies on this count: an image of 734,003,200 bytes gives 1,433,600 blocks.
  g_nIsoBlocks = isoBytes / 512;
  // Each round is one write attempt. A retry waits for a blank disc again, since the failed write
  // may have used up the last one.
  for (;;) {
    int failures = 0;
    for (;;) {
      if (BuildCancelRequested().load())
        return 0;
      uint64_t freeBytes = 0, totalBytes = 0;
      int blank = 0;
      // With the library not ready, passed starts as true, so the wait is skipped and the write is
      // tried at once.
      bool queried = false, passed = !g_bImapiReady.load();
      if (!passed) {
        queried =
            Imapi_GetDiskInfo(static_cast<char16_t>(letter), &freeBytes, &totalBytes, &blank) == 1;
        // All bits set is not taken as a real size. Turned into 0 it fails the test below, where
        // it would otherwise pass as the largest possible number.
        if (freeBytes == ~uint64_t{0})
          freeBytes = 0;
        passed = queried && blank && freeBytes > isoBytes;
      }
      if (passed)
        break;
      if (++failures < 6) {
        plat::sleep_ms(1000);
        continue;
      }
      ProcessCdr().MoveTray(letter, 1);
      // Cancel is the default: unattended, a missing disc ends the write instead of asking
      // for ever (OK only goes round again to the same question).
      const bool tooSmall = queried && blank;
      // The shift turns bytes into whole MiB, so 734,003,200 is shown as 700.
      const plat::Answer a =
          tooSmall
              ? plat::ask(FormatText(kText340, static_cast<unsigned long long>(isoBytes >> 20)),
                          kAppTitle, plat::Buttons::OkCancel, plat::Icon::Warning,
                          plat::Answer::Cancel)
              : plat::ask(kText80, kAppTitle, plat::Buttons::OkCancel, plat::Icon::Info,
                          plat::Answer::Cancel);
      if (a != plat::Answer::Ok)
        return 0;
      if (g_bImapiReady.load())
        Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
      failures = 0;
      plat::sleep_ms(1000);
    }
    PostStepText("メディアへ書き込み中...");
    PostStepText("書き込み :");
    if (BurnOneIso(letter, host->string()))
      return 1;
    if (plat::ask(kText86, kAppTitle, plat::Buttons::RetryCancel, plat::Icon::Question,
                  plat::Answer::Cancel) != plat::Answer::Retry)
      return 0;
  }
}

// Waits until the drive answers, opens the disc and the image, then compares them chunk by chunk.
// Failures return 0, but only a refusal at one of the two questions sets g_bVerifyDeclined.
int VerifyDiscWithIso(const std::string &drive, const std::string &isoPath) {
  if (drive.empty())
    return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
  if (g_bImapiReady.load())
    Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
  plat::sleep_ms(3000);
  if (g_bImapiReady.load()) {
    int failed = 0;
    for (;;) {
      uint64_t freeBytes = 0, totalBytes = 0;
      int blank = 0;
      // The disc has been written by now, so blank is not looked at; the query only shows that the
      // drive answers.
      if (Imapi_GetDiskInfo(static_cast<char16_t>(letter), &freeBytes, &totalBytes, &blank))
        break;
      // Ten failures are waited out at two seconds each and the eleventh asks. After Yes the tray
      // is closed and the drive gets 15 seconds before the count starts again.
      if (++failed > 10) {
        if (plat::ask(kText87, kAppTitle, plat::Buttons::YesNo, plat::Icon::Warning,
                      plat::Answer::No) != plat::Answer::Yes) {
          ProcessCdr().MoveTray(letter, 1);
          g_bVerifyDeclined = 1;
          return 0;
        }
        Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
        plat::sleep_ms(15000);
        failed = 0;
        continue;
      }
      plat::sleep_ms(2000);
    }
  }
  auto disc = OpenDiscReadOnly(letter);
  // The first ten failures each close the tray, if the library is ready, and wait three seconds;
  // the eleventh opens it and asks. Yes leads straight to another open.
  for (int failed = 0; !disc;) {
    if (++failed <= 10) {
      if (g_bImapiReady.load())
        Imapi_MoveMedium(static_cast<char16_t>(letter), 0);
      plat::sleep_ms(3000);
    } else {
      ProcessCdr().MoveTray(letter, 1);
      if (plat::ask(kText87, kAppTitle, plat::Buttons::YesNo, plat::Icon::Warning,
                    plat::Answer::No) != plat::Answer::Yes) {
        g_bVerifyDeclined = 1;
        return 0;
      }
      failed = 0;
    }
    disc = OpenDiscReadOnly(letter);
  }
  auto host = rescueforge::BuilderHostPath(isoPath, plat::fs::Access::Read);
  // Starts as an error, so an image path that could not be mapped to the host ends at the "not
  // found" message below instead of being read.
  plat::Result<plat::File> iso = plat::fail(plat::kFileNotFound, isoPath);
  for (int tries = 0; tries < 5; ++tries) {
    if (host)
      iso = plat::File::open(*host, plat::FileAccess::Read);
    if (iso)
      break;
    if (tries < 4)
      plat::sleep_ms(1000);
  }
  if (!iso) {
    plat::message(FormatText(kText88, isoPath.c_str()), kAppTitle, plat::Icon::Info);
    return 0;
  }
  std::vector<uint8_t> fromIso(kChunkBytes), fromDisc(kChunkBytes);
  const uint64_t blocks = g_nIsoBlocks.load();
  for (uint64_t block = 0;;) {
    // Checked before the first block too: a declined read-back stops every later one.
    if (g_bVerifyDeclined.load() || BuildCancelRequested().load())
      return 0;
    if (block >= blocks)
      break;
    // The last step may be shorter: 1,300 blocks are read as 512, 512 and 276, the last being
    // 141,312 bytes.
    const uint64_t count = std::min<uint64_t>(512, blocks - block);
    const size_t want = static_cast<size_t>(count * 512);
    auto got = iso->read_some_at(block * 512, std::span<uint8_t>(fromIso.data(), want));
    if (!got) {
      plat::message(kText93, kAppTitle, plat::Icon::Error);
      return 0;
    }
    if (auto st = disc->read_at(block * 512, std::span<uint8_t>(fromDisc.data(), want)); !st) {
      plat::message(kText89, kAppTitle, plat::Icon::Error);
      return 0;
    }
    // A short read of the image counts as a difference. It is tested first, so bytes left in the
    // buffer from the step before are not compared.
    if (*got < want || std::memcmp(fromIso.data(), fromDisc.data(), want) != 0) {
      plat::message(kText90, kAppTitle, plat::Icon::Error);
      return 0;
    }
    block += count;
  }
  // The drive is let go before its tray opens (read only: nothing to write back on close).
  *disc = plat::File();
  *iso = plat::File();
  ProcessCdr().MoveTray(letter, 1);
  return 1;
}
