// The drive letter display policy's rows and their application.
#include "tools/diskinspector/drive_letter_policy.h"

#include "libs/sectorkit/sectorkit.h"
#include "platform/letters.h"
#include "tools/diskinspector/text_format.h"

// Lists the drive letters in use with their hidden state and writes back the states that the user
// changed. The rows keep the state read when the list was filled, and ApplyDriveLetterPolicy
// compares the ticks with it by index, so ticks must come in row order.
std::vector<DriveLetterPolicyRow> FillDriveLetterPolicyList() {
  namespace letters = plat::letters;
  std::vector<DriveLetterPolicyRow> rows;
  for (char c = 'A'; c <= 'Z'; ++c) {
    const letters::DriveType type = letters::drive_type(c);
    if (type == letters::DriveType::Unknown || type == letters::DriveType::NoRootDir)
      continue;
    DriveLetterPolicyRow row;
    row.letter = c;
    // Any answer other than 1 counts as shown.
    row.hidden = GetDriveLetterHidePolicyOnExplorer(c) == 1;
    const auto info = letters::volume_information(c);
    if (info.ok() && !info->label.empty())
      row.name = FormatText("%s (%c:)", info->label.c_str(), c);
    else
      row.name = FormatText("%c:\\", c);
    rows.push_back(std::move(row));
  }
  return rows;
}

const char *DriveLetterPolicyState(bool hidden) { return hidden ? "非表示" : "表示"; }

std::string ApplyDriveLetterPolicy(const std::vector<DriveLetterPolicyRow> &rows,
                                   const std::vector<bool> &ticked) {
  bool changed = false;
  for (size_t i = 0; i < rows.size() && i < ticked.size(); ++i) {
    // A tick equal to the stored state causes no write, so an untouched list changes nothing.
    if (ticked[i] == rows[i].hidden)
      continue;
    SetDriveLetterHidePolicyOnExplorer(rows[i].letter, ticked[i] ? 1 : 0);
    changed = true;
  }
  return changed ? "設定を変更しました。\nコンピューターを再起動させてください。"
                 : "変更はありませんでした。";
}
