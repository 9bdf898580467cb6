// The drive letter display policy: which drive letters the current user's file browser hides
// (bit n of the per-user Explorer value NoDrives hides "A" + n). Rows for the letters in use,
// ticked when hidden; applying changes only the letters whose tick changed.
#pragma once

#include <string>
#include <vector>

struct DriveLetterPolicyRow {
  char letter = 0;
  std::string name; // the root's display name: "LABEL (C:)", or the root path "C:\"
  bool hidden = false;
};

// One row per letter from A to Z that has a volume (letters of no drive type and letters that
// nobody holds are left out).
std::vector<DriveLetterPolicyRow> FillDriveLetterPolicyList();

// "非表示" for a hidden letter, "表示" otherwise.
const char *DriveLetterPolicyState(bool hidden);

// "OK": sets or clears the bit of every row whose tick differs from its hidden state and
// answers the box's text: string 104 when something changed, 105 when nothing did. A failed
// registry change is not reported; it still counts as a change.
std::string ApplyDriveLetterPolicy(const std::vector<DriveLetterPolicyRow> &rows,
                                   const std::vector<bool> &ticked);
