// The launcher's network access through the platform's SMB client.
#include "tools/tooldeck/network_share.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/letters.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;

// A mount or a listing that hangs (an unreachable server) is ended after this long.
constexpr uint32_t kClientTimeoutMs = 60000;

// Maps, disconnects and lists SMB shares by running the system's client programs and reading their
// output. MapNetworkDrive mounts a share in a folder of its own for the drive letter and then
// records the letter; DisconnectNetworkDrive undoes both in the opposite order.
// EnumerateNetworkLevel lists servers and shares with smbtree and folders inside a share with
// smbclient, and the two Parse functions turn the printed text into entries. Failures come back as
// an error code with a message, using Windows error numbers that the dialogs tell apart.
fs::path FindProgram(std::string_view name) {
  if (auto found = plat::resolve_program(name))
    return *found;
  // The sbin folders are often absent from an ordinary user's search path, though mount helpers
  // are installed there. An empty result means not found, and callers must test for it before
  // running anything.
  for (const char *dir : {"/sbin", "/usr/sbin", "/usr/bin", "/bin"}) {
    fs::path candidate = fs::path(dir) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

plat::ProcessOptions ClientOptions(const ShareCredentials &credentials) {
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  // The clients may print their complaints on either stream, and ErrorOfClientText searches the
  // one captured text.
  options.merge_stderr = true;
  // The SMB clients read the user and password from these variables, so neither appears in the
  // argument list. A blank user becomes "guest".
  options.env = {{"USER", credentials.user.empty() ? "guest" : credentials.user},
                 {"PASSWD", credentials.password}};
  return options;
}

// The Windows error the client's complaint stands for: the codes the drive dialog tells apart.
uint32_t ErrorOfClientText(std::string_view text) {
  auto has = [text](std::string_view what) { return text.find(what) != std::string_view::npos; };
  // The first match wins, so text that holds several known phrases gets the code of the earliest
  // test.
  if (has("Permission denied") || has("NT_STATUS_LOGON_FAILURE") || has("NT_STATUS_ACCESS_DENIED"))
    return plat::kAccessDenied;
  if (has("NT_STATUS_ACCOUNT_DISABLED"))
    return 1331;
  if (has("NT_STATUS_NETWORK_CREDENTIAL_CONFLICT"))
    return 1219;
  if (has("NT_STATUS_NO_SUCH_LOGON_SESSION"))
    return 1312;
  // 53 is the Windows code for a network path that was not found; CNetworkPathDlg has its own
  // message for it.
  if (has("No such file") || has("NT_STATUS_BAD_NETWORK_NAME") || has("Host is down") ||
      has("NT_STATUS_HOST_UNREACHABLE") || has("Connection refused"))
    return 53;
  return plat::kGenFailure;
}

bool IEqualsAscii(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast is needed because std::tower is undefined for negative char values, which
           // bytes of non-ASCII text can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string StripLeadingBackslashes(std::string_view text) {
  int n = 0;
  // Removes two backslashes at most: "\\SRV\docs" becomes "SRV\docs".
  while (n < 2 && !text.empty() && text.front() == '\\') {
    text.remove_prefix(1);
    ++n;
  }
  return std::string(text);
}

// Takes the share's mount at `at` down; nothing to do when nothing is mounted there.
MapOutcome UnmountShare(const fs::path &at) {
  MapOutcome out;
  if (!plat::fs::is_mount_point(at)) {
    // An unmounted folder counts as success, so a recorded letter whose mount has already gone can
    // still be removed.
    out.ok = true;
    return out;
  }
  const fs::path unmounter = FindProgram("umount");
  if (unmounter.empty()) {
    out.code = plat::kNotSupported;
    out.message = "このシステムには umount がないため、共有フォルダーの接続を切断できません。";
    return out;
  }
  plat::ProcessOptions options;
  options.hidden = true;
  options.capture_output = true;
  options.merge_stderr = true;
  auto run = plat::run(unmounter.string(), {at.string()}, options, kClientTimeoutMs);
  if (!run) {
    out.code = run.error().code;
    out.message = run.error().text();
  } else if (run->exit_code != 0) {
    // Any failing exit of umount is reported as busy; its own output in the message tells the
    // actual reason.
    out.code = plat::kBusy;
    out.message = run->output;
  } else {
    out.ok = true;
  }
  return out;
}

} // namespace

// Ties a letter to a share that is already mounted at `at`. The local name must be a letter and a
// colon, such as "X:". On failure the mount stays as it is, and taking it down is left to the
// caller.
MapOutcome RecordMappedDrive(std::string_view localName, std::string_view sharePath,
                             const fs::path &at) {
  MapOutcome out;
  if (localName.size() != 2 || localName[1] != ':') {
    out.code = plat::kInvalidParameter;
    out.message = "ドライブ名が正しくありません。";
    return out;
  }
  auto st = plat::letters::assign_network_letter(localName[0], std::string(sharePath), at);
  if (!st) {
    // WNetAddConnection2's answer for a local name that is in use.
    out.code = st.error().code == plat::kFileExists ? 85 : st.error().code;
    out.message = st.error().text();
    return out;
  }
  out.ok = true;
  out.at = at;
  return out;
}

MapOutcome DisconnectNetworkDrive(std::string_view localName) {
  MapOutcome out;
  if (localName.empty()) {
    out.code = plat::kInvalidParameter;
    return out;
  }
  // Only the first character counts, so "X" and "X:" mean the same drive.
  auto volume = plat::letters::volume_of_letter(localName[0]);
  if (!volume) {
    out.code = volume.error().code;
    out.message = volume.error().text();
    return out;
  }
  // A letter without a remote name belongs to a local volume and is refused before anything is
  // unmounted.
  if (volume->remote.empty()) {
    out.code = plat::kAccessDenied;
    out.message = std::string(localName.substr(0, 1)) + ": はネットワークドライブではありません。";
    return out;
  }
  // The mount goes first, so that a share whose mount is busy keeps its letter and its files
  // stay reachable by it.
  out = UnmountShare(volume->folder);
  if (!out.ok)
    return out;
  auto st = plat::letters::remove_network_letter(localName[0]);
  if (!st) {
    // UnmountShare has set ok to true, so it must be taken back when the letter could not be
    // removed.
    out.ok = false;
    out.code = st.error().code;
    out.message = st.error().text();
    return out;
  }
  out.at = volume->folder;
  return out;
}

// Turns "\\srv\docs\" into "//srv/docs", the form the client programs take. The result is empty
// unless both a server and a share are named, so "\\srv" gives nothing; EnumerateNetworkLevel
// relies on this to tell a server from a share. The shortest accepted path is "\\a\b", five
// characters long.
std::string SmbUncPath(std::string_view sharePath) {
  if (sharePath.size() < 5 || sharePath.substr(0, 2) != "\\\\")
    return {};
  std::string rest(sharePath.substr(2));
  // Trailing backslashes go first, so that "\\srv\" is not taken for a server with a share.
  while (!rest.empty() && rest.back() == '\\')
    rest.pop_back();
  const size_t slash = rest.find('\\');
  if (slash == 0 || slash == std::string::npos || slash + 1 >= rest.size())
    return {};
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return "//" + rest;
}

fs::path FindSmbMountProgram() { return FindProgram("mount.cifs"); }

// Checks the names and finds the mount program before it changes anything, then makes one attempt.
// Two error codes lead to a single second attempt under changed conditions; other failures are
// returned as they are.
MapOutcome MapNetworkDrive(std::string_view localName, std::string_view sharePath,
                           const ShareCredentials &credentials) {
  MapOutcome out;
  const std::string unc = SmbUncPath(sharePath);
  if (unc.empty() || localName.size() != 2 || localName[1] != ':') {
    out.code = 67; // ERROR_BAD_NET_NAME
    out.message = "共有フォルダーの指定が正しくありません。";
    return out;
  }
  const fs::path mounter = FindSmbMountProgram();
  if (mounter.empty()) {
    out.code = plat::kNotSupported;
    out.message = "このシステムにはSMBクライアント (mount.cifs) がないため、\n"
                  "ネットワークドライブを割り当てることができません。";
    return out;
  }
  auto machine = plat::current_machine();
  if (!machine) {
    out.code = machine.error().code;
    out.message = machine.error().text();
    return out;
  }
  // Each letter has its own mount folder: drive X: uses "network-X".
  const fs::path at = (*machine)->mnt_dir() / ("network-" + std::string(1, localName[0]));
  // One complete try: mount, then record the letter. It takes the credentials as a parameter
  // because the retry for code 1312 changes the user name.
  auto attempt = [&](const ShareCredentials &as) {
    MapOutcome tried;
    std::error_code ec;
    fs::create_directories(at, ec);
    auto run = plat::run(mounter.string(), {unc, at.string()}, ClientOptions(as), kClientTimeoutMs);
    if (!run) {
      tried.code = run.error().code;
      tried.message = run.error().text();
      return tried;
    }
    if (run->exit_code != 0) {
      tried.code = ErrorOfClientText(run->output);
      tried.message = run->output;
      return tried;
    }
    tried = RecordMappedDrive(localName, sharePath, at);
    if (!tried.ok)
      (void)UnmountShare(at); // no mount is left behind without its letter
    return tried;
  };
  out = attempt(credentials);
  if (!out.ok && out.code == 1219) {
    // The share is connected already with other credentials: those connections go first.
    bool cancelled = false;
    // Goes through all letters, as the same share may be connected under several. The loop stops
    // at the first one that cannot be disconnected, and the second attempt is made only if at
    // least one was found and none failed.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      auto volume = plat::letters::volume_of_letter(letter);
      if (!volume || volume->remote.empty() || !IEqualsAscii(volume->remote, sharePath))
        continue;
      const std::string name{letter, ':'};
      cancelled = DisconnectNetworkDrive(name).ok;
      if (!cancelled)
        break;
    }
    if (cancelled)
      out = attempt(credentials);
  } else if (!out.ok && out.code == 1312 && credentials.user.find('\\') == std::string::npos) {
    ShareCredentials local = credentials;
    // Names the account as one of the local machine: "anna" becomes ".\anna", and a blank user
    // ".\guest". A name that already holds a backslash has its domain and is not tried again.
    local.user = ".\\" + (credentials.user.empty() ? std::string("guest") : credentials.user);
    out = attempt(local);
  }
  return out;
}

// Picks one level out of the whole smbtree listing: the servers when remoteName is empty,
// otherwise the shares of that server. Names are compared in upper case, so "\\srv" finds
// "\\SRV\docs".
std::vector<NetworkEntry> ParseSmbTree(std::string_view listing, std::string_view remoteName) {
  std::vector<NetworkEntry> out;
  const std::string parent = plat::text::to_upper_windows(remoteName);
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t end = listing.find('\n', pos);
    std::string_view line =
        listing.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? listing.size() : end + 1;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      continue;
    line.remove_prefix(start);
    // Lines for workgroups do not start with two backslashes and are passed over, so servers come
    // straight under the network root.
    if (line.substr(0, 2) != "\\\\")
      continue;
    const size_t gap = line.find_first_of(" \t\r");
    std::string name(line.substr(0, gap));
    const std::string upper = plat::text::to_upper_windows(name);
    const std::string body = StripLeadingBackslashes(name);
    const size_t inner = body.find('\\');
    if (parent.empty()) {
      // A server has no backslash after the leading two. Its full name is kept as the remote name,
      // which the next listing gets as remoteName.
      if (inner == std::string::npos)
        out.push_back({body, name, false});
    } else if (inner != std::string::npos && upper.size() > parent.size() &&
               upper.compare(0, parent.size(), parent) == 0 && upper[parent.size()] == '\\' &&
               body.find('\\', inner + 1) == std::string::npos) {
      // A share keeps only its own name; it is reached through its parent's network name.
      std::string share = body.substr(inner + 1);
      // A name ending in "$" is a hidden or administrative share by Windows convention, so
      // "\\SRV\ADMIN$" is left out.
      if (!share.empty() && share.back() != '$')
        out.push_back({share, {}, true});
    }
  }
  return out;
}

namespace {

// Runs an SMB client program and gives its output; a program that cannot start or that fails
// leaves its error and message in `out` instead.
std::optional<std::string> RunClient(const fs::path &program, const std::vector<std::string> &args,
                                     const ShareCredentials &credentials, NetworkListing &out) {
  auto run = plat::run(program.string(), args, ClientOptions(credentials), kClientTimeoutMs);
  if (!run) {
    out.error = run.error().code;
    out.message = run.error().text();
    return std::nullopt;
  }
  if (run->exit_code != 0) {
    out.error = ErrorOfClientText(run->output);
    out.message = run->output;
    return std::nullopt;
  }
  // The output is a member of run, not a local variable, so without the move it would be copied.
  return std::move(run->output);
}

// The folders of a share's folder ("\\server\share" or "\\server\share\folder").
NetworkListing ListShareFolders(std::string_view path, const ShareCredentials &credentials) {
  NetworkListing out;
  const std::string unc = SmbUncPath(path); // "//server/share/folder/sub"
  // Finds the slash after the share name. In "//srv/docs/a/b" it is at 10, giving the service
  // "//srv/docs" and the folder "a/b", which becomes "a\b" below. With no such slash the whole
  // text is the service and the folder is empty.
  const size_t shareEnd = unc.find('/', unc.find('/', 2) + 1);
  const std::string service = unc.substr(0, shareEnd);
  std::string folder = shareEnd == std::string::npos ? std::string() : unc.substr(shareEnd + 1);
  std::replace(folder.begin(), folder.end(), '/', '\\');
  const fs::path client = FindProgram("smbclient");
  if (client.empty()) {
    out.error = plat::kNotSupported;
    out.message = "このシステムにはSMBクライアント (smbclient) がないため、\n"
                  "共有フォルダーの中を一覧できません。";
    return out;
  }
  std::vector<std::string> args{service};
  // The -N option stops the client from asking for a password, a question nobody could answer in a
  // hidden run.
  if (credentials.user.empty() && credentials.password.empty())
    args.push_back("-N");
  if (!folder.empty())
    args.insert(args.end(), {"-D", folder});
  args.insert(args.end(), {"-c", "ls"});
  const auto output = RunClient(client, args, credentials, out);
  if (!output)
    return out;
  for (std::string &name : ParseSmbFolderListing(*output)) {
    NetworkEntry entry;
    entry.text = std::move(name);
    entry.isFolder = true;
    out.entries.push_back(std::move(entry));
  }
  return out;
}

} // namespace

// Keeps the folders of an smbclient "ls" listing and drops files and other lines. In "  My Docs  D
// 0  Mon Jan  1 10:00:00 2024" the seven fields read from the right are the year, time, day,
// month, weekday, size 0 and attributes "D"; what is left is the name "My Docs".
std::vector<std::string> ParseSmbFolderListing(std::string_view listing) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos)
      end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // "  <name>  <attributes> <size>  <weekday> <month> <day> <hh:mm:ss> <year>": the name may
    // hold blanks, so the fields are read from the right.
    if (line.size() < 3 || line.substr(0, 2) != "  " || line[2] == ' ')
      continue;
    std::vector<std::string_view> fields; // right to left
    size_t right = line.size();
    // Stops at seven fields, so blanks inside the name are not split. Positions below 2 are the
    // indent and are not read as part of a field.
    while (fields.size() < 7 && right > 2) {
      size_t left = line.find_last_of(' ', right - 1);
      if (left == std::string_view::npos || left < 2)
        break;
      fields.push_back(line.substr(left + 1, right - left - 1));
      // Skips the run of blanks before the field, since the columns are padded; right then stands
      // just behind the next field or the end of the name.
      right = line.find_last_not_of(' ', left);
      if (right == std::string_view::npos)
        break;
      ++right;
    }
    if (fields.size() < 7)
      continue;
    const std::string_view size = fields[5];
    const std::string_view attributes = fields[6];
    const bool digits = !size.empty() && std::all_of(size.begin(), size.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    // The size and attribute checks also reject lines that merely happen to have enough words. "D"
    // marks a folder.
    if (!digits || attributes.find('D') == std::string_view::npos ||
        attributes.find_first_not_of("DAHSRNIVX") != std::string_view::npos)
      continue;
    const std::string_view name = line.substr(2, right - 2);
    // "." and ".." would lead the tree back to the same folder or its parent.
    if (name.empty() || name == "." || name == "..")
      continue;
    names.emplace_back(name);
  }
  return names;
}

// Chooses the client by the depth of the name: "\\srv\docs" or deeper goes to smbclient, while an
// empty name or "\\srv" goes to smbtree. smbtree is run again for each server, and ParseSmbTree
// picks out the wanted level.
NetworkListing EnumerateNetworkLevel(std::string_view remoteName,
                                     const ShareCredentials &credentials) {
  if (!SmbUncPath(remoteName).empty())
    return ListShareFolders(remoteName, credentials);
  NetworkListing out;
  const fs::path lister = FindProgram("smbtree");
  if (lister.empty()) {
    out.error = plat::kNotSupported;
    out.message = "このシステムにはSMBクライアント (smbtree) がないため、\n"
                  "ネットワークを一覧できません。";
    return out;
  }
  std::vector<std::string> args;
  if (credentials.user.empty() && credentials.password.empty())
    args.push_back("-N");
  const auto output = RunClient(lister, args, credentials, out);
  // RunClient has already put the error and message into out, so the caller gets them with an
  // empty list.
  if (!output)
    return out;
  out.entries = ParseSmbTree(*output, remoteName);
  return out;
}
