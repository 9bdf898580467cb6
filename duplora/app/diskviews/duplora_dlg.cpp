// The first wizard page: source and target disk, their checks, and the temporary letters of a
// GPT source.
#include "duplora/app/diskviews/duplora_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "duplora/app/app_startup.h"
#include "duplora/app/command_line.h"
#include "duplora/app/diskviews/disk_bars.h"
#include "duplora/app/diskviews/disk_select_views.h"
#include "duplora/app/ui/bitmap_static.h"
#include "duplora/app/ui/message_dlg.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_app.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/ui/ui_font.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_checks.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "libs/sectorkit/sectorkit.h"
#include "platform/clock.h"
#include "platform/disk_identity.h"
#include "platform/letters.h"

namespace {

// The page's pictures and places at 96 dots per inch.
constexpr unsigned kBanner = 294;
constexpr unsigned kBannerLarge = 295;
// Places are in pixels at 96 dots per inch and go through ScaleByDpi before use. The lists run
// from y 130 to 529, which leaves 21 pixels before the check box at 550. Across, the source list
// ends at 35 + 375 = 410 and the target list starts at 485.
constexpr int kViewWidth = 375;
constexpr int kViewHeight = 399;
constexpr int kSourceViewX = 35;
constexpr int kTargetViewX = 485;
constexpr int kViewsY = 130;
constexpr int kCheckBoxX = 490;
constexpr int kCheckBoxY = 550;
constexpr int kTitleY = 96;
// The views' control id; the target list takes the next one so tests can tell them apart.
constexpr int kSourceViewId = 0xE900;
constexpr int kTargetViewId = 0xE901;

// Messages of Next.
constexpr const char *kChooseBothText = "コピー元、コピー先ディスクを選択してください。"; // 142
constexpr const char *kDiskNotFoundText =
    "選択したディスクが見つかりません。\nディスクを選択し直してください。";
constexpr const char *kSourceErrorText =
    "コピー元ディスクにエラーがあります。\nエラーを含むディスクはコピー元に選択できません。"; // 336
constexpr const char *kTargetRunsWindowsText =
    "ディスク %d は起動中の Windows を含んでいるため、\nコピー先ディスクとして選択することはで"
    "きません。"; // 61243
// The sector size must be passed as unsigned long to match %lu; Format does not convert its
// arguments.
constexpr const char *kSourceSectorText =
    "コピー元に選択したディスクは、物理セクターの\nサイズが標準でないため、コピーを実行できませ"
    "ん。\n\n[標準のセクターサイズ : 512バイト]\n[コピー元のセクターサイズ : %luバイト]"; // 271
constexpr const char *kTargetSectorText =
    "コピー先に選択したディスクは、物理セクターの\nサイズが標準でないため、コピーを実行できませ"
    "ん。\n\n[標準のセクターサイズ : 512バイト]\n[コピー先のセクターサイズ : %luバイト]"; // 253
constexpr const char *kNoSignatureText =
    "コピー元ディスクにGUIDが設定されていません。\nGUIDの設定されていないディスクはコピーでき"
    "ません。"; // 254
constexpr const char *kNotInitialisedText =
    "コピー元ディスクが初期化されていません。\nこのディスクをコピー元に使用することはできませ"
    "ん。"; // 255
constexpr const char *kTempFileRoomText =
    "一時ファイルのために必要なドライブの空き容量が足りません。\nシステムドライブの空き容量を増"
    "やすか、オプション設定で\n一時ファイルの容量を空き容量より小さくしてください。"; // 138
constexpr const char *kNoCopyableText =
    "コピー元ディスクにコピー可能なパーティションがありません。\n(特殊なパーティションのみを含"
    "むディスクはコピーできません)";
constexpr const char *kRefsText = "ReFSパーティションを含むディスクはコピー元に選択できません。";
constexpr const char *kDynamicText =
    "ディスク %d はダイナミックパーティションを含んでいます。\nSorvane/Duploraはダイナミックパ"
    "ーティションを\nコピーできません。";
constexpr const char *kBitLockerText =
    "ディスク%d は暗号化（BitLocker、デバイスの暗号化）が\n有効化されたドライブを含んでいます。"
    "\n暗号化（BitLocker、デバイスの暗号化）や、その他の\n暗号化を行ったドライブは正常にコピー"
    "できません。"; // 346
constexpr const char *kTemporaryLetterText =
    "コピー元ディスクにドライブレターのないパーティションがあります。\nコピー先のシステムドライ"
    "ブから起動できるように設定するには、\nコピー元のシステムドライブにドライブレターが必要で"
    "す。\n\nパーティションにドライブレターを一時的に割り当てます。\n(Sorvane/Duploraを終了時"
    "に割り当ては解除されます)"; // 344
constexpr const char *kReadingDisksNote = "ドライブの情報を取得中です。\nしばらくお待ちください...";

// GPT attribute: the partition gets no drive letter by default.
constexpr uint64_t kNoDefaultLetter = 0x8000000000000000ull;

// Formats through a fixed buffer of 1024 bytes; longer text is cut off there. Japanese characters
// take three bytes each in UTF-8, so long messages fill it sooner than their length suggests. The
// arguments go to snprintf as they are, so their types must match the format, and a std::string
// needs c_str().
template <typename... Args> std::string Format(const char *format, Args... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

int Warn(const std::string &text) { return UiMessageBox(text, kMbOk | kMbIconWarning); }

QLabel *Label(QWidget *parent, const char *id, const char *text) {
  auto *label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromLatin1(id));
  label->setAttribute(Qt::WA_TranslucentBackground);
  return label;
}

// Height of a window's caption, as the page's places count it.
int CaptionHeight() { return QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight); }

// Tells a real drive letter from an empty one: a partition without a letter fails the test and has
// to be named in some other way.
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

} // namespace

CDuploraDlg::CDuploraDlg(QWidget *parent) : CWizardPage(parent) {
  setObjectName(QStringLiteral("102"));
  setWindowTitle(QStringLiteral("Sorvane/Duplora - メイン画面"));
  m_Banner = new CBitmapStatic(this);
  m_Banner->setObjectName(QStringLiteral("1009"));
  m_Title = Label(this, "1129", "コピー元、コピー先を選択してください");
  Label(this, "1128", "コピー元ディスクとコピー先ディスクを選択して、「次へ」を押してください。")
      ->hide();
  Label(this, "1017", "コピー元ディスク")->hide();
  Label(this, "1018", "コピー先ディスク")->hide();
  auto *about = new QPushButton(QStringLiteral("バージョン情報(&A)"), this);
  about->setObjectName(QStringLiteral("1016"));
  about->hide();
  m_ShowOptions = new QCheckBox(QStringLiteral("オプションの設定画面を表示する(&D)"), this);
  m_ShowOptions->setObjectName(QStringLiteral("1054"));
  // The check box sits on a light-blue patch of its own.
  m_ShowOptions->setStyleSheet(
      QStringLiteral("QCheckBox { background-color: rgb(39, 190, 243); padding: 2px 6px; }"));
  // Qt sends clicked for the user's click but not for setChecked, so ticking the box from code
  // leaves m_ShowOptionPage as it was.
  connect(m_ShowOptions, &QCheckBox::clicked, this, [this] { OnShowOptionsClicked(); });
  // Comes last, because it places and measures the banner, the title and the check box, which must
  // exist by then.
  OnInitDialog();
}

CDuploraDlg::~CDuploraDlg() = default;

void CDuploraDlg::OnInitDialog() {
  const unsigned factor = GetSettings()->DpiFactor;
  // From factor 2 on the large picture is used and the scale is halved to match. At a DPI scale of
  // 2.5, for example, the large banner is scaled by 1.25 and the small one would have been scaled
  // by 2.5.
  const double scale = GetDpiScale() / (factor < 2 ? 1.0 : 2.0);
  m_Banner->LoadAndScale(factor < 2 ? kBanner : kBannerLarge, scale);
  m_Banner->move(0, 0);
  // The colour is taken from the middle of the banner's right edge, for paintEvent to carry on.
  // Without a picture m_BannerEdge stays invalid and no band is painted.
  if (const QPixmap banner = m_Banner->pixmap(); !banner.isNull())
    m_BannerEdge = banner.toImage().pixelColor(banner.width() - 1, banner.height() / 2);

  m_HelpContextId = g_ReplaceTargetLayout != 0 ? 1000 : 1010;
  m_ButtonState = kFirstPageIncomplete;

  QFont title(QStringLiteral("ＭＳ Ｐゴシック"));
  title.setPixelSize(ScaleByDpi(22));
  title.setWeight(QFont::Bold);
  // The lists are made before the font pass below, so that they are among the children it is
  // given.
  CreateDiskViews();
  if (IsWindowsVersionOrLater(6, 2, 0))
    ApplyUiFontToChildren(this);
  // Set after the general font pass, which would otherwise replace the title's larger bold font.
  m_Title->setFont(title);
  // Sized after the fonts are given, so its text fits.
  m_ShowOptions->adjustSize();
  const int cap = CaptionHeight();
  m_Title->adjustSize();
  m_Title->move(ScaleByDpi(kSourceViewX), cap + ScaleByDpi(kTitleY));

  // The page is as wide as its banner, and never narrower than its two lists with their
  // margins; as high as its template, and never shorter than the check box below the lists.
  const QSize templateSize = DialogUnitsToPixels(font(), 440, 306);
  QRect banner;
  m_Banner->GetScaledRect(&banner);
  // At 96 dots per inch the two lists with their margins need 485 + 375 + 35 = 895 pixels.
  const int width = std::max(
      {banner.width(), templateSize.width(), ScaleByDpi(kTargetViewX + kViewWidth + kSourceViewX)});
  // Reads the check box's final geometry, so it has to follow both its move in CreateDiskViews and
  // its adjustSize above.
  const int height =
      std::max(templateSize.height(), m_ShowOptions->geometry().bottom() + ScaleByDpi(12));
  setMinimumSize(width, height);
  resize(width, height);
}

// Creates both lists and ties their choices to the page. The caption height is added unscaled,
// since the style already gives it in pixels, while the page's own places are scaled.
void CDuploraDlg::CreateDiskViews() {
  const int cap = CaptionHeight();
  m_SourceView = new CSourceView(this);
  m_SourceView->setObjectName(QString::number(kSourceViewId));
  m_SourceView->setGeometry(ScaleByDpi(kSourceViewX), cap + ScaleByDpi(kViewsY),
                            ScaleByDpi(kViewWidth), ScaleByDpi(kViewHeight));
  m_SourceView->show();
  connect(m_SourceView, &CDiskListView::diskChosen, this, &CDuploraDlg::OnSourceDiskSelected);
  m_TargetView = new CTargetView(this);
  m_TargetView->setObjectName(QString::number(kTargetViewId));
  m_TargetView->setGeometry(ScaleByDpi(kTargetViewX), cap + ScaleByDpi(kViewsY),
                            ScaleByDpi(kViewWidth), ScaleByDpi(kViewHeight));
  m_TargetView->show();
  connect(m_TargetView, &CDiskListView::diskChosen, this, &CDuploraDlg::OnTargetDiskSelected);
  m_ShowOptions->move(ScaleByDpi(kCheckBoxX), cap + ScaleByDpi(kCheckBoxY));
}

int CDuploraDlg::OnSetActive() {
  // The state is kept in m_ButtonState, so coming back to this page with both disks chosen finds
  // Next enabled again.
  SetWizardButtons(g_Wizard, m_ButtonState);
  if (g_IsWindowsPE == 0 && m_SystemDiskPreselected == 0) {
    // Marked before the selection is made and never cleared, so a later return to the page does
    // not overwrite the user's own choice of source.
    m_SystemDiskPreselected = 1;
    m_SourceView->SelectSystemDisk();
  }
  return 1;
}

// A new source voids the target. With source 0 and target 1 chosen, picking disk 2 as source sets
// the target back to -1 and disables Next until a target is picked again.
void CDuploraDlg::OnSourceDiskSelected(int disk) {
  m_SourceDisk = disk;
  m_TargetDisk = -1;
  m_TargetView->SetSourceDisk(disk);
  // The list's contents are drawn on its viewport, so it is the viewport that must be repainted.
  m_TargetView->viewport()->update();
  m_ButtonState = kFirstPageIncomplete;
  SetWizardButtons(g_Wizard, kFirstPageIncomplete);
}

void CDuploraDlg::OnTargetDiskSelected(int disk) {
  m_TargetDisk = disk;
  // -1 stands for no disk on either side, and Next needs both.
  const unsigned state = m_SourceDisk == -1 || disk == -1 ? kFirstPageIncomplete : kFirstPageReady;
  m_ButtonState = state;
  SetWizardButtons(g_Wizard, state);
}

void CDuploraDlg::OnShowOptionsClicked() { m_ShowOptionPage = m_ShowOptions->isChecked() ? 1 : 0; }

long CDuploraDlg::OnWizardNext() {
  // A sector-by-sector request from the command line does not survive the wizard.
  g_DeadCopy = 0;
  // The choice is published before the checks because later steps read it: g_SourceIsGpt decides
  // whether letters are assigned, and AssignTemporaryLetters takes its disk from
  // g_SourceDiskNumber. After a refusal these values keep the refused pair until Next is pressed
  // again.
  g_SourceDiskNumber = m_SourceDisk;
  g_TargetDiskNumber = m_TargetDisk;
  GetCopyOptions()->m_SourceDisk = m_SourceDisk;
  GetCopyOptions()->m_TargetDisk = m_TargetDisk;
  g_SourceIsGpt = IsProtectiveMbrDisk(static_cast<uint8_t>(m_SourceDisk));
  g_TargetIsGpt = IsProtectiveMbrDisk(static_cast<uint8_t>(m_TargetDisk));
  // The dynamic-disk check runs after the pair has passed, so a refused pair shows no second
  // refusal.
  if (!CheckSelectedDisks() || !CheckDynamicSourceDisk())
    return -1;
  // The result is ignored on purpose of the flow: a BitLocker source is warned about, and the
  // wizard still moves on.
  WarnBitLockerDrives();
  if (g_SourceIsGpt != 0)
    AssignTemporaryLetters();
  WizardGoNext(g_Wizard);
  return -1;
}

int CDuploraDlg::OnQueryCancel() { return CWizardPage::OnQueryCancel(); }

// Runs the checks in order and stops at the first that fails, so the user sees one refusal at a
// time. The order matters: both numbers must be set before the lookup, and both lookups must
// succeed before the disk records are read.
int CDuploraDlg::CheckSelectedDisks() {
  if (m_SourceDisk == -1 || m_TargetDisk == -1) {
    Warn(kChooseBothText);
    return 0;
  }
  CLogicDiskInfo *source = FindLogicDiskInfo(static_cast<uint8_t>(m_SourceDisk));
  CLogicDiskInfo *target = FindLogicDiskInfo(static_cast<uint8_t>(m_TargetDisk));
  if (source == nullptr || target == nullptr) {
    Warn(kDiskNotFoundText);
    return 0;
  }
  // Two entries of the list can be one device (an image reached through a link, a disk under two
  // names): the copy would write its own source.
  if (auto same = plat::storage::same_device(m_SourceDisk, m_TargetDisk); same.ok() && *same) {
    Warn(kSameDiskText);
    return 0;
  }
  if (source->m_State > 0) {
    source->ReportError(0);
    Warn(kSourceErrorText);
    return 0;
  }
  if (target->m_SystemPartition != nullptr) {
    Warn(Format(kTargetRunsWindowsText, m_TargetDisk));
    return 0;
  }
  // The mask keeps the table index within 0 to 63. Any size other than 512 is refused, including
  // 0; a disk with 4096-byte sectors is reported with that number.
  const uint32_t sourceSector = g_LogicDiskTable[source->m_DiskNumber & 63].BytesPerSector;
  if (sourceSector != 512) {
    Warn(Format(kSourceSectorText, static_cast<unsigned long>(sourceSector)));
    return 0;
  }
  const uint32_t targetSector = g_LogicDiskTable[target->m_DiskNumber & 63].BytesPerSector;
  if (targetSector != 512) {
    Warn(Format(kTargetSectorText, static_cast<unsigned long>(targetSector)));
    return 0;
  }
  CompareDiskGeometry(m_SourceDisk, m_TargetDisk);
  const uint8_t *sector0 = source->m_Sector0.get();
  // Bytes 440 to 443 of an MBR hold the disk signature; OR-ing them gives 0 just when all four are
  // 0. GPT disks are identified by a GUID instead and skip this test. A blank, non-GPT disk is
  // stopped here, before the initialisation check below.
  if (source->m_PartitionStyle != kStyleGpt &&
      (sector0 == nullptr || (sector0[440] | sector0[441] | sector0[442] | sector0[443]) == 0)) {
    Warn(kNoSignatureText);
    return 0;
  }
  std::vector<CLogicPartitionInfo *> partitions;
  source->GetPartitionList(partitions);
  // 0x55 0xAA closes a valid boot sector. A GPT disk has it too, in its protective MBR, so the
  // test serves both styles.
  if (sector0 == nullptr || sector0[510] != 0x55 || sector0[511] != 0xAA || partitions.empty()) {
    Warn(kNotInitialisedText);
    return 0;
  }
  // The room for temporary files is not checked under Windows PE or when the system fixups are
  // switched off.
  if (g_IsWindowsPE == 0 && COptionSettings::SkipSystemFixups() == 0 &&
      CheckTempFileFreeSpace(0) == 0) {
    Warn(kTempFileRoomText);
    return 0;
  }
  // One partition outside the excluded kinds is enough. A disk with just an EFI system partition,
  // a Microsoft reserved partition and gaps is refused; adding one basic data partition lets it
  // pass.
  bool copyable = false;
  for (const CLogicPartitionInfo *p : partitions) {
    if (p->m_Content == kContentGap || GuidEquals(p->m_TypeGuid, kGuidEfiSystem) ||
        GuidEquals(p->m_TypeGuid, kGuidMsReserved) || p->IsExtendedContainer())
      continue;
    copyable = true;
    break;
  }
  if (!copyable) {
    Warn(kNoCopyableText);
    return 0;
  }
  // Needs its own pass over the list, because the loop above stops at the first copyable partition
  // and could miss a ReFS one behind it. A single ReFS partition rules out the whole disk.
  for (const CLogicPartitionInfo *p : partitions) {
    if (p->m_Content == kContentRefs) {
      UiMessageBox(kRefsText, kMbOk | kMbIconError);
      return 0;
    }
  }
  return 1;
}

int CDuploraDlg::CheckDynamicSourceDisk() {
  if (GetDiskType(m_SourceDisk) != 2)
    return 1;
  WriteLog(1, "ディスク%d はダイナミックディスクと判定されました。", m_SourceDisk);
  UiMessageBox(Format(kDynamicText, m_SourceDisk), kMbOk | kMbIconError);
  return 0;
}

// Logs each BitLocker partition but shows one message for the disk. Answers 0 when it warned, and
// 1 when there was nothing to report or the disk was not found.
int CDuploraDlg::WarnBitLockerDrives() {
  CLogicDiskInfo *source = FindLogicDiskInfo(static_cast<uint8_t>(m_SourceDisk));
  if (source == nullptr)
    return 1;
  std::vector<CLogicPartitionInfo *> partitions;
  source->GetPartitionList(partitions);
  bool found = false;
  for (const CLogicPartitionInfo *p : partitions) {
    if (p->m_Content != kContentBitLocker)
      continue;
    found = true;
    // A partition without a letter is named in the log by its disk and start sector.
    if (IsLetter(p->m_DriveLetter))
      WriteLog(1, "%c ドライブをBitLockerドライブと判定", static_cast<char>(p->m_DriveLetter));
    else
      WriteLog(1, "ディスク%u、セクター%llu のドライブをBitLockerドライブと判定",
               static_cast<unsigned>(m_SourceDisk), static_cast<unsigned long long>(p->m_Start));
  }
  if (!found)
    return 1;
  Warn(Format(kBitLockerText, m_SourceDisk));
  return 0;
}

int CDuploraDlg::AssignTemporaryLetters() {
  const int disk = g_SourceDiskNumber;
  // Taken before DiskPart runs, so that the letters it adds can be told from those already in use.
  const uint32_t before = plat::letters::logical_drives();
  DiskHandle handle = OpenDiskDevice(disk);
  if (handle == nullptr)
    return 0;
  // The sector size and the layout both come from the open handle, so they are read before it is
  // closed.
  const uint32_t bytesPerSector = GetSectorSizeOfHandle(handle);
  auto layout = handle->layout();
  ClosePhysicalDrive(handle);
  // The zero test also protects the division by bytesPerSector below.
  if (!layout || layout->style != plat::storage::PartitionStyle::Gpt || bytesPerSector == 0)
    return 0;
  // GetDiskPartitions fills a plain array, so the vector starts at full capacity and is then cut
  // to the count returned.
  std::vector<LogicDRIVE> drives(kMaxLogicDrives);
  drives.resize(static_cast<size_t>(GetDiskPartitions(disk, drives.data())));

  std::string folder;
  GetProgramFolder(folder);
  const std::string script = folder + kRemoveLetterScriptName;
  bool warned = false;
  int scripts = 0;
  for (const plat::storage::PartitionEntry &entry : layout->partitions) {
    // Both conditions must hold: the no-default-letter bit is set and the type is basic data. EFI,
    // reserved and recovery partitions therefore get no letter.
    if ((entry.attributes & kNoDefaultLetter) == 0 ||
        !GuidEquals(entry.type_guid.bytes.data(), kGuidBasicData))
      continue;
    // The layout counts in bytes and the drive records in sectors. An offset of 1048576 bytes with
    // 512-byte sectors gives 2048, which is compared with StartSector.
    const uint64_t start = entry.offset / bytesPerSector;
    bool lettered = false;
    for (const LogicDRIVE &d : drives)
      if (d.DriveLetter != 0 && d.StartSector == start)
        lettered = true;
    if (lettered)
      continue;
    // Shown once, and not before a partition that needs a letter has turned up.
    if (!warned) {
      Warn(kTemporaryLetterText);
      warned = true;
    }
    // The letter is given through the volume's mount point only: the source's partition
    // table (and the no-default-letter attribute in it) is never written.
    const std::string text =
        Format("Select Disk=%d\r\nSelect Partition=%d\r\nassign\r\nexit", disk, entry.number);
    // If the script cannot be written, this partition is passed over and the loop tries the next
    // one.
    if (WriteTextFile(text, script) == 0)
      continue;
    ShellExecuteAndWait("DiskPart.exe", {"/s", script}, 0, nullptr);
    plat::sleep_ms(500);
    WriteLog(1, "スクリプトファイルを削除: %s", script.c_str());
    // With an error code given, a failed deletion does not throw. The next partition uses the same
    // script path.
    std::error_code ignored;
    std::filesystem::remove(script, ignored);
    plat::sleep_ms(500);
    // Counts the scripts run, not the letters gained; those are found below by comparing the drive
    // masks.
    ++scripts;
  }
  // Nothing was run, so the model and the lists are still current and the rebuild is spared.
  if (scripts == 0)
    return 1;

  // The disk is refreshed first, then the model, and the two lists last, since they would
  // otherwise show the disks without their new letters.
  RefreshDisk(disk);
  AppShell shell;
  // The note is modeless so that reading can go on behind it. The function handed back shares
  // ownership of the dialog, which keeps it alive until the note is hidden.
  shell.showWaitingNote = [this](const std::string &text) -> std::function<void()> {
    auto note = std::make_shared<CMessageDlg>(this);
    note->SetMessageText(QString::fromStdString(text.empty() ? kReadingDisksNote : text));
    note->ShowModeless();
    return [note] { note->hide(); };
  };
  RefreshDiskModel(shell);
  // The new letters' volumes may carry labels the bars have not seen.
  ForgetBarVolumeLabels();
  // Bit 0 is A. If the mask was 0x0C (C and D) before and is 0x2C now, the difference is 0x20, bit
  // 5, which is F.
  const uint32_t added = plat::letters::logical_drives() & ~before;
  for (int n = 0; n < 26; ++n)
    if ((added & (1u << n)) != 0)
      WriteLog(1, "RemoveAssignedLetter: ドライブレター %c:を一時的に割り当てました。",
               static_cast<char>('A' + n));
  // Added to the mask rather than assigned, so letters from an earlier press of Next stay
  // recorded. The constant keeps the 26 letter bits.
  theApp.TempLetterMask |= added & 0x03FFFFFFu;
  m_SourceView->RefreshDiskList();
  m_TargetView->RefreshDiskList();
  return 1;
}

void CDuploraDlg::keyPressEvent(QKeyEvent *event) {
  // F1 asks for no help here.
  if (event->key() == Qt::Key_F1) {
    // Accepting the event stops Qt from passing the key on to the parent widget.
    event->accept();
    return;
  }
  CWizardPage::keyPressEvent(event);
}

void CDuploraDlg::paintEvent(QPaintEvent *event) {
  CWizardPage::paintEvent(event);
  // The banner's band goes on to the page's right edge.
  QRect banner;
  m_Banner->GetScaledRect(&banner);
  if (m_BannerEdge.isValid() && banner.width() > 0 && width() > banner.right()) {
    QPainter painter(this);
    // QRect::right() is the last column inside the banner, so the band starts one further on. With
    // a banner 800 wide on a page of 895, right() is 799 and the band covers 95 columns from x
    // 800.
    painter.fillRect(QRect(banner.right() + 1, 0, width() - banner.right() - 1, banner.height()),
                     m_BannerEdge);
  }
}
