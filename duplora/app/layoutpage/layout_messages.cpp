// The texts of the target-layout page's messages.
#include "duplora/app/layoutpage/layout_messages.h"

#include <cstdio>
#include <map>
#include <vector>

#include "duplora/app/ui/ui_constants.h"
#include "duplora/base/log.h"

namespace {

// Keeps the page's Japanese message texts with their message-box styles and turns a message id
// into the final string. Both lookups go through one constant table that is built on first use and
// then lives until the program ends. GetLayoutMessage returns a reference into that table, while
// FormatLayoutMessage uses the stored text as a printf format and returns a string of its own.
// Which argument a message takes is read from the text itself, so the texts and the formatting
// code have to be changed together.
constexpr unsigned kWarn = kMbIconWarning;
constexpr unsigned kError = kMbIconError;
constexpr unsigned kInfo = kMbIconInformation;
// Icon and button values occupy separate bits of a Windows message-box style, so they are combined
// with OR. An icon without button bits gives a box with a single OK button; the questions need the
// Yes/No bits as well.
constexpr unsigned kAskWarn = kMbIconWarning | kMbYesNo;

// The function-local static is built once, on the first call, so it does not depend on the
// initialisation order of other source files. LayoutMessageInfo stores only a pointer to the text,
// so a new entry must use a string literal or another text that lives as long as the table.
const std::map<LayoutMsg, LayoutMessageInfo> &Table() {
  static const std::map<LayoutMsg, LayoutMessageInfo> table = {
      {LayoutMsg::None, {"", kMbOk}},
      {LayoutMsg::NoSelectionForEdit,
       {"位置・サイズを変更するパーティションが\n選択されていません。", kWarn}},
      {LayoutMsg::ExistingNotEditable,
       {"コピー先ディスクに存在するパーティションは\n位置・サイズを変更できません。", kWarn}},
      {LayoutMsg::NoSelection, {"パーティションが選択されていません。", kMbOk}},
      {LayoutMsg::ContainerNotEmpty,
       {"拡張領域を削除するには、拡張領域に含まれる\n全ての論理ドライブを削除してください。。",
        kError}},
      {LayoutMsg::CreatedNotExcludable,
       {"このパーティションはコピー先ディスクから\n除外できません。(1)", kWarn}},
      {LayoutMsg::SourceNotFound, {"コピー元パーティションが見つかりません。", kError}},
      {LayoutMsg::MarkedNotExcludable,
       {"このパーティションはコピー先ディスクから\n除外できません。(2)", kError}},
      {LayoutMsg::CannotExcludeAll,
       {"コピー元ディスクのパーティションを\n全てコピー対象から除外することはできません。", kMbOk}},
      {LayoutMsg::ContainerRemoveFailed, {"拡張領域の削除時にエラーが発生しました。", kError}},
      {LayoutMsg::AutoMsrNotRemovable,
       {"このパーティションはコピー先ディスクから除外できません。\n(自動追加のマイクロソフト予約パ"
        "ーティションは除外できません)",
        kWarn}},
      {LayoutMsg::AskDeleteEfi,
       {"選択されたパーティションはEFIシステムパーティションとなります。\n削除すると、コピー先デ"
        "ィスクのWindowsは起動できなくなります。\n\n本当に削除しますか？",
        kAskWarn}},
      {LayoutMsg::AskDeleteWindows,
       {"選択されたパーティションはシステムドライブとなります。\n削除すると、コピー先ディスクの"
        "Windowsは起動できなくなります。\n\n本当に削除しますか？",
        kAskWarn}},
      {LayoutMsg::AskDeleteAllBoot,
       {"削除するパーティションに、Windowsの起動に必要な\nパーティションが含まれています。\n\n本"
        "当に削除しますか？",
        kAskWarn}},
      {LayoutMsg::MsrNotAddable, {"マイクロソフト予約パーティションは追加できません。", kWarn}},
      {LayoutMsg::RefsNotCopyable, {"ReFSパーティションはコピーできません。", kError}},
      {LayoutMsg::NoExcludableDrive, {"除外可能なドライブがコピー元ディスクにありません。", kWarn}},
      {LayoutMsg::AddNotOnGpt, {"追加コピーはGPTディスクのみが対象です。", kMbOk}},
      {LayoutMsg::ToGptNoNewPartition, {"MBR⇒GPT内部エラー(1)", kMbOk}},
      {LayoutMsg::ToGptNoDonor, {"MBR⇒GPT内部エラー(2)", kMbOk}},
      {LayoutMsg::ToGptBadDonor, {"MBR⇒GPT変換の内部エラー", kMbOk}},
      {LayoutMsg::ShortageWarning,
       {"コピー先ディスクの容量が不足しているため、\n全てのパーティションをコピーすることができ"
        "ません。\n\nコピーを行うには、コピー元ディスクでコピーするファイル容量を\n減らすか、容量"
        "が不足しているコピー先ディスクのパーティション\nサイズを調整してください。\n\n※コピー先"
        "ディスクで容量が不足しているパーティションは、\n　表示が暗くなります。",
        kWarn}},
      {LayoutMsg::TargetSpaceShort,
       {"コピー先パーティションの容量が不足しています。\n\nコピーを行うには、コピー元ディスクで"
        "コピーするファイル容量を\n減らすか、容量が不足しているコピー先ディスクのパーティション"
        "\nサイズを調整してください。\n\n※コピー先ディスクで容量が不足しているパーティションは"
        "、\n　表示が暗くなります。",
        kWarn}},
      {LayoutMsg::RefsWithLetter,
       {"%c ドライブはReFSパーティションです。\nReFSパーティションはコピーできません。\nReFSパー"
        "ティションをコピー対象から除外してください。",
        kError}},
      {LayoutMsg::RefsWithoutLetter,
       {"ReFSパーティションはコピーできません。\nReFSパーティションをコピー対象から除外してくだ"
        "さい。",
        kError}},
      {LayoutMsg::AddNothingAtAll,
       {"コピー元ディスクからパーティションを追加してください。", kWarn}},
      {LayoutMsg::AddOnlyDeletions,
       {"コピー元ディスクからパーティションを追加してください。\n(パーティションの削除のみを行う"
        "ことはできません)",
        kWarn}},
      {LayoutMsg::BootPartitionExcluded,
       {"システムで予約済み、またはEFIシステムパーティションが除外されています。\nこれらのパー"
        "ティションはWindowsの起動に必要となるため、\n除外するとコピー先のシステムドライブから起"
        "動できません。",
        kWarn}},
      {LayoutMsg::NothingToCopy, {"コピー可能なパーティションがありません。", kError}},
      {LayoutMsg::ConversionFailed,
       {"ディスクタイプの変換ができないため、コピーを開始できません。\n「戻る」でコピー方式を選"
        "び直してください。",
        kError}},
      {LayoutMsg::LayoutFault,
       {"[デバッグモード]\nコピー先のパーティション構成に問題があります。\nLogフォルダーのファイ"
        "ルを作成元に送付してください。",
        kMbOk}},
      {LayoutMsg::NoResourceList, {"内部エラーが発生しました。(m_pResourceList)", kMbOk}},
      {LayoutMsg::AddedWindowsNoEfi,
       {"コピー元ディスクから追加したシステムドライブはデータドライブとして\nコピーされます。(追"
        "加したシステムドライブからは起動できません)",
        kWarn}},
      {LayoutMsg::AddedWindowsWithEfi,
       {"コピー先ディスクに追加したシステムドライブから起動するために\nEFIシステムパーティション"
        "とシステムドライブのブート設定を更新します。",
        kInfo}},
      {LayoutMsg::LargeExfat,
       {"2TBを超える容量のexFATドライブが構成されています。\nお使いの環境によっては、2TBを超え"
        "るexFATドライブが\n存在するとコンピューターが起動できない場合があります。",
        kInfo}},
      {LayoutMsg::SettingsFileUnreadable,
       {"コピー設定ファイルを読み込めませんでした。\n[%s]\n\nファイルを確認してから、もう一度"
        "「開始」を押してください。",
        kError}},
      {LayoutMsg::SettingsFileOnCopyDisk,
       {"コピー設定ファイルの保存先がコピー元またはコピー先ディスクのボリュームにあるため、コピー"
        "を開始できません。\n[%s]\n\nオプションでコピーに使用しないドライブを保存先に指定してく"
        "ださい。",
        kError}},
      {LayoutMsg::AskSettingsWritten,
       {"以下のファイルに設定を出力しました。\n[%s]\n\nこの設定で今すぐコピーを行いますか？\n("
        "「いいえ」を押すとSorvane/Duploraを終了します)",
        kMbIconInformation | kMbYesNo}},
      {LayoutMsg::AskSettingsNotWritten,
       {"以下のファイルに設定を出力できませんでした。\n[%s]\n\nこの設定で今すぐコピーを行いますか"
        "？\n(「いいえ」を押すとSorvane/Duploraを終了します)",
        kMbIconWarning | kMbYesNo}},
      {LayoutMsg::AskCloneMode,
       {"※※※警告※※※\n\nクローンモードでコピーを行います。\n\nクローンモードは、ディスクと各"
        "ドライブのGUID、\nブート設定(EFIシステムパーティションのBCD)の修正を行いません。\nこの"
        "ため、コピー後にコピー元HDDと同時に接続すると\nWindowsの起動に異常が発生することがあり"
        "ます。\n\nコピー完了後にシャットダウンを行いますので、\nシャットダウン後にHDDを取り外し"
        "、片方のみを\n接続した状態で起動してください。",
        kAskWarn}},
      {LayoutMsg::AskAddDeletions,
       {"「コピー内容の確認」画面で削除したコピー先ディスクの\nパーティションは、コピーを開始す"
        "ると実際に削除が行われ\n復旧できなくなります。コピーを開始してよろしいでしょうか？\n\n"
        "※「いいえ」を押すと、元の画面に戻ります。",
        kAskWarn}},
  };
  return table;
}

} // namespace

// An id without a table entry gets the None entry, an empty text with the plain OK style. The
// fallback uses at(), which throws if None itself is absent, so that entry has to stay.
const LayoutMessageInfo &GetLayoutMessage(LayoutMsg id) {
  const auto &table = Table();
  auto it = table.find(id);
  return it != table.end() ? it->second : table.at(LayoutMsg::None);
}

// The placeholder found in the text decides how the argument is used; with no placeholder the
// argument is ignored. Just one argument is passed to snprintf, so a text may hold one placeholder
// of one kind, and a literal percent sign beside it must be doubled.
std::string FormatLayoutMessage(LayoutMsg id, const std::string &argument) {
  const LayoutMessageInfo &info = GetLayoutMessage(id);
  const std::string format = info.text;
  if (format.find("%c") != std::string::npos) {
    // The two characters of the placeholder become one, so the result is shorter than the format:
    // 100 bytes of text give 99 plus the terminator.
    std::vector<char> out(format.size() + 8);
    // Only the first byte of the argument is used. An empty argument prints a space, because a
    // zero character would end the returned string at that point.
    std::snprintf(out.data(), out.size(), info.text, argument.empty() ? ' ' : argument[0]);
    return out.data();
  }
  if (format.find("%s") != std::string::npos) {
    // The argument replaces the two characters of the placeholder, so the result always fits: a
    // 60-byte format with a 20-byte path gives 78 bytes plus the terminator in a buffer of 81.
    std::vector<char> out(format.size() + argument.size() + 1);
    std::snprintf(out.data(), out.size(), info.text, argument.c_str());
    return out.data();
  }
  // This text never passes through snprintf, so a percent sign in it is shown as written and needs
  // no doubling.
  return format;
}
