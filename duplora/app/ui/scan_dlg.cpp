// The disk check dialog of the source drives: the offer to restart and check them again.
#include "duplora/app/ui/scan_dlg.h"

#include <cctype>

#include "duplora/app/app_startup.h"
#include "duplora/app/message_box.h"
#include "duplora/app/ui/disk_recheck_dlg.h"
#include "duplora/base/log.h"
#include "duplora/base/option_settings.h"
#include "duplora/copyengine/diskpart_scripts.h"
#include "duplora/copyrun/boot_time_copy.h"
#include "duplora/copyrun/power_actions.h"

namespace {

// String 111: the check could not run on some drives, or found errors.
constexpr const char *kCheckFailedText =
    " ドライブにて、\nチェックディスクでエラーを検出したか、または、ドライブへの排他アクセス権\nが"
    "取得できなかったためにチェックディスクが実行できませんでした。\n\nコンピューターを再起動し"
    "て、これらのドライブをチェックし直しますか？\n\n※「いいえ」を押すと、チェックを行わずに次"
    "へ進みます。";
// String 61256: the check ran and found errors.
constexpr const char *kErrorsFoundText =
    " ドライブにて、\nチェックディスクでエラーを検出しました。\n\nコンピューターを再起動して、これ"
    "らのドライブをチェックし直しますか？\n\n※「いいえ」を押すと、チェックを行わずに次へ進みま"
    "す。";

} // namespace

CScanDlg g_ScanDlg;

int CScanDlg::OfferRecheck(const std::string &letters, bool foundErrors) {
  m_DriveList.clear();
  std::string drives;
  for (const char c : letters) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (letter < 'A' || letter > 'Z' || drives.find(letter) != std::string::npos)
      continue;
    drives += letter;
    m_DriveList += (m_DriveList.empty() ? "" : " ") + std::string(1, letter) + ":";
  }
  if (drives.empty())
    return 0;
  const std::string text = m_DriveList + (foundErrors ? kErrorsFoundText : kCheckFailedText);

  bool thorough = false;
  if (g_IsWindowsPE != 0) {
    if (UiMessageBox(text, kMbYesNo | kMbIconWarning) != kIdYes)
      return 0;
  } else {
    CDiskReCheck prompt(m_Parent);
    prompt.m_MessageText = QString::fromStdString(text);
    if (onPrompt)
      onPrompt(prompt);
    if (prompt.DoModal() != kIdOk)
      return 0;
    thorough = prompt.m_ThoroughCheck != 0;
  }

  int scheduled = 0;
  for (const char letter : drives) {
    if (ScheduleDiskCheckAtRestart(letter, thorough) == 1)
      ++scheduled;
    else
      WriteLog(1, "%c: ドライブのチェックディスクを再起動時に予約できませんでした。", letter);
  }
  // A restart that checks nothing would only stop the user's work.
  if (scheduled == 0)
    return 0;
  WriteLog(1, "チェックディスクのためにコンピューターを再起動します。(%s%s)", m_DriveList.c_str(),
           thorough ? " /R" : "");
  RemoveTemporaryDriveLetters(&theApp.TempLetterMask);
  ShutdownSystem(0);
  return 1;
}
