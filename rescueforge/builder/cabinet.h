// Cabinet extraction through libmspack, with every member name checked before anything is
// written: a name that is absolute, carries a drive letter or a ".." component would leave the
// destination folder, and such a cabinet is refused whole.
#pragma once

#include <string>

namespace rescueforge {

// Extracts the members of `cabinet` whose names match `pattern` (the member's whole name or
// its file name, without regard to case; "*" and "?" wildcards; "*" takes all) into
// `destFolder`, creating it and the members' subfolders ('\' in names). A member is written
// under a temporary name and renamed into place, so an existing file is replaced whole (never
// written through, also when it is a link) and a failed member leaves no half file. Folders
// on the way that are links are refused. The number of members extracted; -1 when the
// cabinet cannot be read, a member name is unsafe or a member fails, with the thread's last
// error set and `why` (when given) naming the cabinet and the member.
int ExtractCabinetMembers(const std::string &cabinet, const std::string &destFolder,
                          const std::string &pattern, std::string *why = nullptr);

// Every member of the cabinet into `destFolder`: the build's own form. 1 when the whole
// cabinet was extracted, 0 otherwise.
int ExtractCabinet(const std::string &cabinetPath, const std::string &destFolder);

// Whether a member name stays inside the folder it is extracted into.
bool IsSafeMemberName(const std::string &name);

} // namespace rescueforge
