// The wizard's copy-mode page.
#include "duplora/app/wizard/select_option_page.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstdio>
#include <cstring>
#include <string>

#include "duplora/app/command_line.h"
#include "duplora/app/ui/bitmap_static.h"
#include "duplora/app/ui/progress_end.h"
#include "duplora/app/ui/prompt_bridge.h"
#include "duplora/app/ui/ui_constants.h"
#include "duplora/app/wizard/target_capacity.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/layout_fitting.h"
#include "duplora/copyrun/boot_config.h"
#include "duplora/copyrun/copy_job.h"
#include "duplora/copyrun/copy_options.h"
#include "duplora/copyrun/copy_partition.h"
#include "duplora/copyrun/reduced_layout.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/copy_task_entry.h"
#include "duplora/diskmodel/disk_map.h"
#include "duplora/diskmodel/drive_list.h"
#include "duplora/diskmodel/gpt_helpers.h"
#include "duplora/diskmodel/system_helpers.h"
#include "libs/sectorkit/sectorkit.h"

namespace {

// Room a shrinkable partition keeps in the custom copy's estimate: 200 MiB.
constexpr uint64_t kShrinkableReserveBytes = 0xC800000;
// Sectors the custom copy's estimate adds for the table and alignment.
constexpr uint64_t kCustomExtraSectors = 2560;

// The page's colours: option areas on the sky-blue brush, the rest on white.
const QColor kOptionBrush(0x27, 0xBE, 0xF3);

// The casts turn the unset number -1 into a huge value instead of a valid index. Callers here and
// of TargetDisk test the result for null before using it.
CLogicDiskInfo *SourceDisk() {
  return FindLogicDiskInfo(static_cast<unsigned>(g_SourceDiskNumber));
}
CLogicDiskInfo *TargetDisk() {
  return FindLogicDiskInfo(static_cast<unsigned>(g_TargetDiskNumber));
}

std::string ByteSizeText(uint64_t bytes) {
  std::string text;
  FormatByteSize(text, bytes);
  return text;
}

// The format must hold exactly two %s, filled in the order a, b. Text past 1023 bytes is cut by
// snprintf, which still writes the terminating zero, so a longer message shows shortened and does
// not overrun the buffer.
std::string Format(const char *format, const std::string &a, const std::string &b) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, a.c_str(), b.c_str());
  return buffer;
}

// Takes one %d in the format and cuts the result at 511 bytes.
std::string FormatNumber(const char *format, int number) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, number);
  return buffer;
}

// The source's partition records, ended by a zeroed record as the Windows search expects.
struct SourceList {
  // One record more than a full list can hold, all zeroed on creation, so that a zeroed record
  // still follows the last partition when every place is used.
  LogicDRIVE records[kMaxLogicDrives + 1] = {};
  int count = 0;
};
SourceList ReadSourceList() {
  // With no source chosen (a negative number) the list stays zeroed with a count of 0, and the
  // searches run on it simply meet the end record first.
  SourceList list;
  if (g_SourceDiskNumber >= 0)
    list.count = GetDiskPartitions(g_SourceDiskNumber, list.records);
  return list;
}

// Qt paints a plain child widget's palette background only with autoFillBackground on, so the
// colour would not show without it. The id becomes the object name by which a control can be found
// with findChild. The parent owns the frame.
QFrame *OptionFrame(QWidget *parent, const char *id) {
  auto *frame = new QFrame(parent);
  frame->setObjectName(QString::fromUtf8(id));
  frame->setAutoFillBackground(true);
  QPalette palette = frame->palette();
  palette.setColor(QPalette::Window, kOptionBrush);
  frame->setPalette(palette);
  return frame;
}

QLabel *Caption(QWidget *parent, const char *id, const char *text) {
  auto *label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(QString::fromUtf8(id));
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

} // namespace

CSelectOptionPage::CSelectOptionPage(QWidget *parent) : CWizardPage(parent) {
  setObjectName(QStringLiteral("251"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);

  m_Banner = new CBitmapStatic(this);
  m_Banner->setObjectName(QStringLiteral("1009"));
  // Qt scales the picture for the screen; the double-size bitmap keeps it sharp there.
  m_Banner->LoadAndScale(GetSettings()->DpiFactor >= 2 ? 297 : 296, 1.0);
  // Freezes the banner at the size it has after loading, so the layout cannot stretch it. The
  // strip to its right takes its height from this, so this has to come first.
  m_Banner->setFixedSize(m_Banner->size());

  auto *title = new QLabel(QStringLiteral("コピー方式を選択してください"), this);
  title->setObjectName(QStringLiteral("1129"));
  QFont titleFont(QStringLiteral("ＭＳ Ｐゴシック"));
  // The size is set in pixels, not points, so the title keeps its height relative to the
  // fixed-size banner whatever the font resolution.
  titleFont.setPixelSize(22);
  titleFont.setBold(true);
  title->setFont(titleFont);

  // Copy modes.
  auto *modes = OptionFrame(this, "1179");
  // The four radio buttons share the parent frame, which is what makes Qt treat them as one
  // exclusive group. A button moved to another parent would no longer be unticked by the others.
  m_SameSize = new QRadioButton(
      QStringLiteral("コピー元ディスクと同じパーティションサイズでコピー (&E)"), modes);
  m_SameSize->setObjectName(QStringLiteral("1140"));
  m_Resize = new QRadioButton(
      QStringLiteral("コピー先ディスクのディスクサイズに合わせてコピー (&R)"), modes);
  m_Resize->setObjectName(QStringLiteral("1158"));
  m_Custom = new QRadioButton(
      QStringLiteral(
          "カスタムコピー (パーティションのサイズ変更やファイルを絞り込んでコピー)  (&C)"),
      modes);
  m_Custom->setObjectName(QStringLiteral("1142"));
  m_Add = new QRadioButton(
      QStringLiteral(
          "コピー先ディスクにコピー元ディスクのパーティションを追加 (GPTディスクのみ)  (&I)"),
      modes);
  m_Add->setObjectName(QStringLiteral("1169"));
  m_Description = new QLabel(modes);
  m_Description->setObjectName(QStringLiteral("1160"));
  m_Description->setWordWrap(true);
  m_Description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Room for the longest description (three lines) whichever mode is chosen.
  m_Description->setMinimumHeight(m_Description->fontMetrics().lineSpacing() * 3 + 4);
  auto *modesLayout = new QVBoxLayout(modes);
  modesLayout->setContentsMargins(14, 8, 14, 8);
  modesLayout->setSpacing(4);
  for (QRadioButton *radio : {m_SameSize, m_Resize, m_Custom, m_Add})
    modesLayout->addWidget(radio);
  modesLayout->addSpacing(4);
  modesLayout->addWidget(m_Description);

  // Partition style.
  auto *style = OptionFrame(this, "1180");
  auto *styleCaption = Caption(style, "1163", "ディスクタイプの設定");
  m_Convert = new QCheckBox(QStringLiteral("ディスクタイプを変換 (&T)"), style);
  m_Convert->setObjectName(QStringLiteral("1138"));
  m_StyleLine = new QLabel(style);
  m_StyleLine->setObjectName(QStringLiteral("1159"));
  auto *styleLayout = new QHBoxLayout(style);
  styleLayout->setContentsMargins(14, 6, 14, 6);
  styleLayout->setSpacing(24);
  styleLayout->addWidget(styleCaption);
  styleLayout->addWidget(m_Convert);
  styleLayout->addWidget(m_StyleLine, 1);

  // Further options.
  auto *others = OptionFrame(this, "1147");
  m_MoveRecovery =
      new QCheckBox(QStringLiteral("回復パーティションをディスクの先頭に移動 (&M)"), others);
  m_MoveRecovery->setObjectName(QStringLiteral("1149"));
  m_Align =
      new QCheckBox(QStringLiteral("先頭パーティションの開始セクターをアライメント (&A)"), others);
  m_Align->setObjectName(QStringLiteral("1136"));
  m_Shutdown = new QCheckBox(QStringLiteral("コピー終了後にシャットダウン (&S)"), others);
  m_Shutdown->setObjectName(QStringLiteral("1137"));
  auto *othersLayout = new QGridLayout(others);
  othersLayout->setContentsMargins(14, 6, 14, 6);
  othersLayout->setHorizontalSpacing(24);
  othersLayout->addWidget(m_MoveRecovery, 0, 0);
  othersLayout->addWidget(m_Align, 0, 1);
  othersLayout->addWidget(m_Shutdown, 1, 0);

  auto *body = new QVBoxLayout;
  body->setContentsMargins(40, 8, 40, 12);
  body->setSpacing(4);
  body->addWidget(title);
  body->addSpacing(6);
  body->addWidget(Caption(this, "1161", "コピー方式の設定"));
  body->addWidget(modes);
  body->addSpacing(6);
  body->addWidget(style);
  body->addSpacing(6);
  body->addWidget(Caption(this, "1162", "その他の設定"));
  body->addWidget(others);
  body->addStretch(1);

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The band of the banner goes on to the page's right edge in the banner's last colour.
  auto *bannerRow = new QHBoxLayout;
  bannerRow->setContentsMargins(0, 0, 0, 0);
  bannerRow->setSpacing(0);
  bannerRow->addWidget(m_Banner, 0, Qt::AlignLeft | Qt::AlignTop);
  auto *bandEnd = new QWidget(this);
  bandEnd->setObjectName(QStringLiteral("bannerEdge"));
  bandEnd->setFixedHeight(m_Banner->height());
  bandEnd->setAutoFillBackground(true);
  // Without a picture there is no colour to sample and the strip keeps its default palette.
  // Otherwise the pixel at the right edge, half way down, is taken: for a 600 by 80 picture that
  // is (599, 40).
  if (const QPixmap picture = m_Banner->pixmap(); !picture.isNull()) {
    const QImage image = picture.toImage();
    QPalette band = bandEnd->palette();
    band.setColor(QPalette::Window, image.pixelColor(image.width() - 1, image.height() / 2));
    bandEnd->setPalette(band);
  }
  bannerRow->addWidget(bandEnd, 1);
  layout->addLayout(bannerRow);
  layout->addLayout(body, 1);

  // The handlers hang on clicked, which Qt emits for user clicks but not for setChecked.
  // RefreshControls can therefore set the buttons without calling itself again. The mode is
  // captured by value because the parameter is gone by the time a click arrives.
  auto radio = [this](QRadioButton *button, CopyMode mode) {
    connect(button, &QRadioButton::clicked, this, [this, mode] {
      m_Model.SelectMode(mode);
      RefreshControls();
    });
  };
  radio(m_SameSize, kCopyModeSameSize);
  radio(m_Resize, kCopyModeResize);
  radio(m_Custom, kCopyModeCustom);
  radio(m_Add, kCopyModeAdd);
  // One handler serves the four boxes through a pointer to the model's click method. Qt has
  // already toggled the box when it runs; the refresh afterwards sets it to what the model shows,
  // which may differ from the click.
  auto box = [this](QCheckBox *check, void (CCopyModeModel::*click)(bool)) {
    connect(check, &QCheckBox::clicked, this, [this, click](bool checked) {
      (m_Model.*click)(checked);
      RefreshControls();
    });
  };
  box(m_Convert, &CCopyModeModel::ClickConvert);
  box(m_MoveRecovery, &CCopyModeModel::ClickMoveRecovery);
  box(m_Align, &CCopyModeModel::ClickAlign);
  box(m_Shutdown, &CCopyModeModel::ClickShutdown);

  // The resize mode is the default.
  m_Model.SelectMode(kCopyModeResize);
  RefreshControls();
}

// Works from the global disk numbers, so both disks should be chosen before it is called. Without
// a target the style fact keeps its initial value, and without a Windows partition the recovery
// test is skipped, since there is no index to search from.
CopyModeFacts CSelectOptionPage::ReadFacts() const {
  CopyModeFacts facts;
  facts.sourceIsGpt = g_SourceIsGpt != 0;
  if (const CLogicDiskInfo *target = TargetDisk())
    facts.targetDiskIsGpt = target->m_PartitionStyle == kStyleGpt;
  SourceList list = ReadSourceList();
  const int windows = FindWindowsPartition(list.records, 0);
  facts.recoveryAfterWindows =
      windows >= 0 && HasRecoveryPartitionAfter(list.records, &list.count, windows) != 0;
  facts.firstMisaligned = IsFirstDriveMisaligned(list.records, list.count) != 0;
  return facts;
}

// The one way from model to controls: each click changes the model first and then comes here. The
// result is kept in m_Shown, and no control is read back, so code that changes the model directly
// has to call this to make the page follow.
void CSelectOptionPage::RefreshControls() {
  m_Shown = m_Model.Refresh(m_Facts);
  const CopyMode mode = m_Model.Mode();
  // Qt ignores setChecked(false) on the ticked button of an exclusive group. The old choice is
  // cleared when the new one gets its setChecked(true), so the order of these four calls does not
  // matter.
  m_SameSize->setChecked(mode == kCopyModeSameSize);
  m_Resize->setChecked(mode == kCopyModeResize);
  m_Custom->setChecked(mode == kCopyModeCustom);
  m_Add->setChecked(mode == kCopyModeAdd);
  m_Convert->setChecked(m_Shown.convertChecked);
  m_Convert->setEnabled(m_Shown.convertEnabled);
  m_StyleLine->setText(QString::fromUtf8(m_Shown.styleLine.c_str()));
  m_MoveRecovery->setChecked(m_Shown.recoveryChecked);
  m_MoveRecovery->setEnabled(m_Shown.recoveryEnabled);
  m_Align->setChecked(m_Shown.alignChecked);
  m_Align->setEnabled(m_Shown.alignEnabled);
  m_Shutdown->setChecked(m_Shown.shutdownChecked);
  m_Description->setText(QString::fromUtf8(m_Shown.description.c_str()));
}

int CSelectOptionPage::OnSetActive() {
  SetWizardButtons(g_Wizard, 2);
  // The facts are read each time the page is shown because the user may have gone back and picked
  // other disks. They must be in place before the refresh, which derives the enabled boxes from
  // them.
  m_Facts = ReadFacts();
  RefreshControls();
  return 1;
}

long CSelectOptionPage::OnWizardBack() {
  WizardGoBack(g_Wizard);
  return -1;
}

long CSelectOptionPage::OnWizardNext() {
  // The page change is made by WizardGoNext itself, so a refusal needs no more than leaving the
  // call out; the return value is the same in both cases.
  if (ApplySelectedCopyMode() != 0)
    WizardGoNext(g_Wizard);
  return -1;
}

// Answers from the model, not from g_TargetIsGpt. FitsTarget depends on this, which is why
// PrepareDefaultCopy has to exchange the model for its check.
int CSelectOptionPage::IsTargetGpt() const {
  return m_Model.IsTargetGpt(g_SourceIsGpt != 0) ? 1 : 0;
}

void CSelectOptionPage::SetCopyMode(CopyMode mode) { GetCopyOptions()->m_CopyMode = mode; }

// The order matters. The disk and capacity checks come before anything is stored, so a refusal
// there leaves the program-wide values alone. The values are stored before the mode checks because
// those read g_KeepPartitionStyle and g_TargetIsGpt. A refusal by a mode check leaves the stored
// values in place; the next attempt that gets this far writes them anew.
int CSelectOptionPage::ApplySelectedCopyMode() {
  const CLogicDiskInfo *source = SourceDisk();
  if (source == nullptr || TargetDisk() == nullptr ||
      (source->m_PartitionStyle != kStyleMbr && source->m_PartitionStyle != kStyleGpt)) {
    LogMessageBox(kDeviceOpenFailedText, kMbIconWarning);
    return 0;
  }
  if (CheckTargetCapacity(static_cast<uint8_t>(g_SourceDiskNumber),
                          static_cast<uint8_t>(g_TargetDiskNumber)) == 0)
    return 0;
  StoreSelectedOptions();
  int passed = 0;
  switch (m_Model.Mode()) {
  case kCopyModeSameSize:
    passed = CheckSameSizeCopy();
    break;
  case kCopyModeResize:
    passed = CheckResizeCopy();
    break;
  case kCopyModeCustom:
    passed = CheckCustomCopy();
    break;
  case kCopyModeAdd:
    passed = CheckAddCopy();
    break;
  default:
    // A mode outside the four, such as kCopyModeNone, is refused without a box.
    return 0;
  }
  // Reached by passing modes only. Besides the message, this call sets the boot-related globals
  // for the copy, so it is needed even when nothing is shown.
  if (passed != 0)
    ShowBootCompatibilityNotice();
  return passed;
}

int CSelectOptionPage::PrepareDefaultCopy() {
  const CLogicDiskInfo *source = SourceDisk();
  if (source == nullptr || TargetDisk() == nullptr ||
      (source->m_PartitionStyle != kStyleMbr && source->m_PartitionStyle != kStyleGpt)) {
    LogMessageBox(kDeviceOpenFailedText, kMbIconWarning);
    return 0;
  }
  if (CheckTargetCapacity(static_cast<uint8_t>(g_SourceDiskNumber),
                          static_cast<uint8_t>(g_TargetDiskNumber)) == 0)
    return 0;
  // Has to run before CheckResizeCopy, which reads g_KeepPartitionStyle and raises
  // g_ResizeToTarget from the 0 set here.
  SetDefaultCopyOptions();
  // The default choices: the resize mode without conversion, whatever the page shows.
  CCopyModeModel defaults;
  defaults.Refresh(m_Facts);
  // CheckResizeCopy asks m_Model for the target's style through FitsTarget, so a conversion ticked
  // on the page would falsify the check. The default model stands in during the call and the
  // user's choices are put back straight after it, on refusal as well.
  const CCopyModeModel kept = m_Model;
  m_Model = defaults;
  const int passed = CheckResizeCopy();
  m_Model = kept;
  if (passed != 0)
    ShowBootCompatibilityNotice();
  return passed;
}

int CSelectOptionPage::StoreSelectedOptions() {
  g_RebuildTargetLayout = 1;
  // Starts at 0 for every mode. CheckModeFits or CheckCustomCopy sets it to its final value only
  // when the mode passes, so a refused resize leaves 0.
  g_ResizeToTarget = 0;
  g_ResizeForced = 0;
  if (m_Model.Mode() == kCopyModeAdd) {
    // Adding keeps the target's own table, so the style is read from the target disk and not
    // derived from the source. A missing target counts as not GPT, which CheckAddCopy then
    // refuses.
    g_ReplaceTargetLayout = 0;
    const CLogicDiskInfo *target = TargetDisk();
    g_TargetIsGpt = target != nullptr && target->m_PartitionStyle == kStyleGpt ? 1 : 0;
  } else {
    g_ReplaceTargetLayout = 1;
    // A conversion always flips the source's style: an MBR source (g_SourceIsGpt 0) gives
    // g_TargetIsGpt 1 with g_KeepPartitionStyle 0. Without conversion the target takes the
    // source's style and the keep flag is 1.
    if (m_Model.ConvertShown()) {
      g_KeepPartitionStyle = 0;
      g_TargetIsGpt = g_SourceIsGpt != 0 ? 0 : 1;
    } else {
      g_KeepPartitionStyle = 1;
      g_TargetIsGpt = g_SourceIsGpt != 0 ? 1 : 0;
    }
  }
  g_MoveRecoveryFirst = m_Model.MoveRecoveryShown() ? 1 : 0;
  g_AlignFirstPartition = m_Model.AlignShown() ? 1 : 0;
  g_ShutdownAfterCopy = m_Model.ShutdownShown() ? 1 : 0;
  // Empties the task list, so entries from an earlier pass through the wizard do not join this
  // copy.
  g_CopyTaskCount = 0;
  return 1;
}

// Stores fixed values without looking at the model or the controls. Only the target's style
// depends on anything: it follows the source. A global added to StoreSelectedOptions needs its
// default here too, or the short path would run with a leftover value.
int CSelectOptionPage::SetDefaultCopyOptions() {
  g_ResizeToTarget = 0;
  g_ResizeForced = 0;
  g_MoveRecoveryFirst = 0;
  g_AlignFirstPartition = 0;
  g_ShutdownAfterCopy = 0;
  g_CopyTaskCount = 0;
  g_RebuildTargetLayout = 1;
  g_ReplaceTargetLayout = 1;
  g_KeepPartitionStyle = 1;
  g_TargetIsGpt = g_SourceIsGpt != 0 ? 1 : 0;
  return 1;
}

// Tries the rounded size first and the exact one only if allowed. On a GPT target of 400000
// sectors these are 399360 and 399967: a need of 399967 fails the first and passes the second,
// while 399968 fails both and leaves 399967 in tried for the refusal text.
int CSelectOptionPage::FitsTarget(const CLogicDiskInfo &source, const CLogicDiskInfo &target,
                                  uint64_t required, bool exactToo, uint64_t *tried) const {
  const uint64_t requiredBytes = required * source.m_BytesPerSector;
  const int gpt = IsTargetGpt();
  uint64_t usable = target.GetUsableSectors(gpt, 1);
  *tried = usable;
  if (usable * target.m_BytesPerSector >= requiredBytes)
    return 1;
  if (exactToo) {
    usable = target.GetUsableSectors(gpt, 0);
    *tried = usable;
    if (usable * target.m_BytesPerSector >= requiredBytes)
      return 1;
  }
  return 0;
}

void CSelectOptionPage::RefuseWithSizes(const char *format, const CLogicDiskInfo &source,
                                        uint64_t required, const CLogicDiskInfo &target,
                                        uint64_t tried) const {
  // Each count is multiplied by the sector size of its own disk. The texts expect the required
  // size first and the target's second. Sizes that differ by a few sectors can read alike: 399968
  // against 399967 sectors of 512 bytes shows 195 MB twice.
  const std::string text = Format(format, ByteSizeText(required * source.m_BytesPerSector),
                                  ByteSizeText(tried * target.m_BytesPerSector));
  UiMessageBox(text, kMbOk | kMbIconError);
}

// Relies on g_KeepPartitionStyle, so StoreSelectedOptions or SetDefaultCopyOptions must have run.
// A kept style asks for the need without the reserve and allows the exact size; a changed style
// asks for it with the reserve and tries the rounded size only. Nothing is recorded on a refusal.
// A missing disk gives 0 without a box, since both entry points have already reported that.
int CSelectOptionPage::CheckModeFits(uint64_t (CLogicDiskInfo::*need)(int) const,
                                     const char *refusal, CopyMode mode, int resize) {
  const CLogicDiskInfo *source = SourceDisk();
  const CLogicDiskInfo *target = TargetDisk();
  if (source == nullptr || target == nullptr)
    return 0;
  const bool keep = g_KeepPartitionStyle != 0;
  const uint64_t required = (source->*need)(keep ? 0 : 1);
  uint64_t tried = 0;
  if (FitsTarget(*source, *target, required, keep, &tried) == 0) {
    RefuseWithSizes(refusal, *source, required, *target, tried);
    return 0;
  }
  g_ResizeToTarget = resize;
  SetCopyMode(mode);
  return 1;
}

// The need is the sector where the source's last partition ends, not the sum of lengths, so space
// lying before or between partitions counts as well.
int CSelectOptionPage::CheckSameSizeCopy() {
  return CheckModeFits(&CLogicDiskInfo::GetRequiredEndSector, kSameSizeRefusedText,
                       kCopyModeSameSize, 0);
}

// The need comes from used space plus room. An NTFS partition of 1500 MiB with 900 MiB free needs
// 800 MiB, so it is refused on a 700 MiB disk and passes on a 900 MiB one.
int CSelectOptionPage::CheckResizeCopy() {
  return CheckModeFits(&CLogicDiskInfo::GetMinimumCopySectors, kResizeRefusedText, kCopyModeResize,
                       1);
}

// First estimates whether the partitions can be made to fit at all, then applies a further test
// that depends on the CustomSet option: 3 looks at the first partition, 1 at the end of the whole
// source, and other values need the estimate alone. The sector size is tested for zero because the
// estimate divides by it.
int CSelectOptionPage::CheckCustomCopy() {
  const CLogicDiskInfo *source = SourceDisk();
  const CLogicDiskInfo *target = TargetDisk();
  if (source == nullptr || target == nullptr || source->m_BytesPerSector == 0)
    return 0;
  const int customSet = GetSettings()->GetCustomSet();
  const uint32_t bytesPerSector = source->m_BytesPerSector;

  uint64_t required = 0;
  for (const auto &p : source->m_Partitions) {
    const bool fileSystem = p->m_Content == kContentFat32 || p->m_Content == kContentExfat ||
                            p->m_Content == kContentNtfs;
    // Shrinkable entries count a flat 200 MiB whatever their length, all others count whole. A
    // file system qualifies only together with a drive letter. With 512-byte sectors, an NTFS C:
    // of 1000000 sectors counts 409600; with another 250000 that cannot shrink and the 2560 extra,
    // the need is 662160 sectors.
    const bool shrinkable = p->m_Content == kContentGap || p->IsExtendedContainer() != 0 ||
                            (p->m_DriveLetter != 0 && fileSystem);
    required += shrinkable ? kShrinkableReserveBytes / bytesPerSector : p->m_Length;
    // The Windows build protects the running Windows' drive with a temporary file on it.
    if (g_IsWindowsPE == 0 && p->m_WindowsState == 2)
      required += static_cast<uint64_t>(g_EwfTempSizeMB) * 1048576 / bytesPerSector;
  }
  required += kCustomExtraSectors;
  uint64_t tried = 0;
  // Only the rounded size is tried here. The figures are logged before the verdict is acted on, so
  // the log has them for refused copies too.
  const int fits = FitsTarget(*source, *target, required, false, &tried);
  WriteLog(1, "カスタムコピー：必要セクター = %llu, コピー先セクター = %llu",
           static_cast<unsigned long long>(required), static_cast<unsigned long long>(tried));
  if (fits == 0) {
    RefuseWithSizes(kCustomRefusedText, *source, required, *target, tried);
    return 0;
  }

  if (customSet == 3) {
    // Finds the first partition that is neither a gap nor the Microsoft reserved one. With this
    // setting it must fit at its present place. Starting at 32768 with 480000 sectors it ends at
    // 512768, too far for a target of 500000, although the estimate above lets the same source
    // pass.
    const CLogicPartitionInfo *first = nullptr;
    for (const auto &p : source->m_Partitions) {
      if (p->m_Content == kContentGap || GuidEquals(p->m_TypeGuid, kGuidMsReserved))
        continue;
      first = p.get();
      break;
    }
    // Happens when the source holds nothing but gaps and reserved partitions.
    if (first == nullptr) {
      UiMessageBox(kNoCopyablePartitionText, kMbOk | kMbIconError);
      return 0;
    }
    const uint64_t end = first->m_Start + first->m_Length;
    uint64_t usable = target->GetUsableSectors(IsTargetGpt(), 1);
    if (end * bytesPerSector > usable * target->m_BytesPerSector) {
      RefuseWithSizes(kFirstPartitionTooLargeText, *source, end, *target, usable);
      return 0;
    }
  } else if (customSet == 1) {
    // The same test as for the same-size copy, with the same refusal text: the source's end must
    // lie within the target, and the exact size counts only when the style is kept.
    const bool keep = g_KeepPartitionStyle != 0;
    const uint64_t end = source->GetRequiredEndSector(keep ? 0 : 1);
    if (FitsTarget(*source, *target, end, keep, &tried) == 0) {
      RefuseWithSizes(kSameSizeRefusedText, *source, end, *target, tried);
      return 0;
    }
  }
  // Only CustomSet 0 resizes to the target; every other value keeps the sizes.
  g_ResizeToTarget = customSet == 0 ? 1 : 0;
  SetCopyMode(kCopyModeCustom);
  return 1;
}

// Needs g_TargetIsGpt as StoreSelectedOptions sets it for this mode, from the target disk. The
// tests stop at the first refusal, so the user sees one box even if several reasons apply.
int CSelectOptionPage::CheckAddCopy() {
  const CLogicDiskInfo *target = TargetDisk();
  if (target == nullptr)
    return 0;
  if (g_TargetIsGpt.load() == 0) {
    UiMessageBox(kAddToMbrText, kMbOk | kMbIconError);
    return 0;
  }
  if (GetDiskType(g_TargetDiskNumber) == 2) {
    WriteLog(1, kAddToDynamicLog, static_cast<int>(g_TargetDiskNumber));
    UiMessageBox(FormatNumber(kAddToDynamicText, g_TargetDiskNumber), kMbOk | kMbIconError);
    return 0;
  }
  // Partitions cannot be added to a disk whose table could not be read right: its free space
  // is not known.
  if (target->m_State != kDiskValid) {
    target->ReportError(0);
    UiMessageBox(kAddToErrorDiskText, kMbOk | kMbIconWarning);
    return 0;
  }
  // A single ReFS partition anywhere on the target is enough to refuse it.
  for (const auto &p : target->m_Partitions) {
    if (p->m_Content == kContentRefs) {
      UiMessageBox(kAddToRefsText, kMbOk | kMbIconError);
      return 0;
    }
  }
  SetCopyMode(kCopyModeAdd);
  return 1;
}

// Sets the boot globals first and decides on the box last, so the early returns skip only the
// message. Called once the mode check has passed, as it reads the style and layout values stored
// before.
void CSelectOptionPage::ShowBootCompatibilityNotice() {
  SourceList list = ReadSourceList();
  g_MultipleWindows = HasMultipleWindowsInstalls(list.records);
  g_SourceWindowsBootsFromGpt = 1;
  g_WindowsPartitionIndex = FindWindowsPartition(list.records, 0);
  // Without Windows on the source there is nothing to boot, so no EFI system partition is planned
  // and no notice applies.
  if (g_WindowsPartitionIndex == -1) {
    g_CreateEfiSystemPartition = 0;
    return;
  }
  g_CreateEfiSystemPartition = 1;

  enum class Notice { None, Unsupported, Mixed, NotUefi };
  Notice notice = Notice::None;
  // True only for a conversion to GPT. A GPT source copied to GPT skips the classification and can
  // get no notice but the UEFI one.
  const bool toGpt = g_KeepPartitionStyle == 0 && g_TargetIsGpt.load() != 0;
  if (toGpt) {
    int gptCapable = 0;
    int older = 0;
    ClassifyWindowsInstalls(list.records, &gptCapable, &older);
    // With both kinds present, the Windows partition is searched again with the second argument 1,
    // and the EFI system partition is planned only if that search finds one. With older installs
    // alone, g_SourceWindowsBootsFromGpt drops to 0. When neither kind is counted the notice is
    // the unsupported one too, but that value stays 1.
    if (gptCapable != 0 && older != 0) {
      notice = Notice::Mixed;
      g_WindowsPartitionIndex = FindWindowsPartition(list.records, 1);
      g_CreateEfiSystemPartition = g_WindowsPartitionIndex != -1 ? 1 : 0;
    } else if (older != 0) {
      notice = Notice::Unsupported;
      g_SourceWindowsBootsFromGpt = 0;
    } else if (gptCapable == 0) {
      notice = Notice::Unsupported;
    }
  }
  // May replace the mixed notice, since only one box is shown and this one concerns the machine
  // itself. An unsupported Windows keeps its own notice: UEFI mode would not help it.
  if (notice != Notice::Unsupported && g_CreateEfiSystemPartition != 0 &&
      g_TargetIsGpt.load() != 0 && IsUEFIEnvironment() == 0)
    notice = Notice::NotUefi;
  // The add mode ends here without a box; the values set above remain for the copy.
  if (g_ReplaceTargetLayout == 0)
    return;
  const char *text = nullptr;
  switch (notice) {
  case Notice::Unsupported:
    text = kBootUnsupportedText;
    break;
  case Notice::Mixed:
    text = kBootMixedText;
    break;
  case Notice::NotUefi:
    text = g_IsWindowsPE != 0 ? kNotUefiPeText : kNotUefiWindowsText;
    break;
  case Notice::None:
    return;
  }
  UiMessageBox(text, kMbOk | kMbIconInformation);
}
