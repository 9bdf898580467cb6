// The launcher's network access without windows: mapping a shared folder through the platform's
// SMB client, and listing what the network offers for the share browser.
//
// The user's credentials go to the SMB client alone, in its environment (USER and PASSWD as
// mount.cifs and smbclient read them): they are never put on a command line, written to a file
// or used for an account of this computer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct ShareCredentials {
  std::string user; // empty: "guest"
  std::string password;
};

struct MapOutcome {
  bool ok = false;
  uint32_t code = 0;        // a Windows error number when !ok
  std::string message;      // what went wrong, for the user
  std::filesystem::path at; // where the share's files are reached after a mapping
};

// "\\server\share\folder" as the SMB client writes it ("//server/share/folder"); empty when the
// path is no share path (it must name a server and a share).
std::string SmbUncPath(std::string_view sharePath);

// The SMB mounting program of this system, or empty when there is none.
std::filesystem::path FindSmbMountProgram();

// Maps `sharePath` for the drive text "X:" by mounting it below the machine's mount folder and
// recording the letter (RecordMappedDrive); a mount whose letter cannot be recorded is taken
// down again. When the system has no SMB client the outcome says so (kNotSupported) and nothing
// is tried. A credentials conflict (1219) disconnects the drives already mapped to that share
// and, when there were some and they all went, mounts once more; no logon session (1312) for a
// user name without "\" mounts once more as ".\user".
MapOutcome MapNetworkDrive(std::string_view localName, std::string_view sharePath,
                           const ShareCredentials &credentials);

// Gives the drive text's letter ("X:") to the share `sharePath` mounted at the host folder `at`,
// in the machine's letter table, so that the suite reaches the share's files by that letter.
// Fails (85, the letter is already assigned) when the letter was taken meanwhile.
MapOutcome RecordMappedDrive(std::string_view localName, std::string_view sharePath,
                             const std::filesystem::path &at);

// Disconnects a mapped drive: its letter leaves the letter table and the share's mount at the
// letter's folder is taken down (a folder that is no mount point is left as it is). A letter
// that is no mapped network drive is refused (5) and left alone.
MapOutcome DisconnectNetworkDrive(std::string_view localName);

// One entry of the network browser: a server (or workgroup) that carries its network name, or a
// share or folder that is named by its text alone.
struct NetworkEntry {
  std::string text;       // shown name, leading "\" removed
  std::string remoteName; // the full network name of a container ("\\server"); empty for shares
  bool isShare = false;
  bool isFolder = false; // a folder inside a share (which may hold folders in turn)
};

struct NetworkListing {
  uint32_t error = 0; // 0, 5 (access denied), 53 (bad network path) or another code
  std::string message;
  std::vector<NetworkEntry> entries;
};

// Lists the level below `remoteName` ("" for the whole network: the servers; "\\server": its
// disk shares) through the SMB client's list command; below a share or a folder of it
// ("\\server\share", "\\server\share\folder") its folders, through smbclient's "ls" in that
// folder (the folder is an argument of its own, never part of the command text).
NetworkListing EnumerateNetworkLevel(std::string_view remoteName,
                                     const ShareCredentials &credentials);

// Entries of the browser from the SMB client's listing text: lines "\\SERVER  comment" and
// "\\SERVER\SHARE  comment"; below `remoteName` only its direct children.
std::vector<NetworkEntry> ParseSmbTree(std::string_view listing, std::string_view remoteName);

// The folder names of smbclient's "ls" listing (lines "  name   D   0  <date>"), "." and ".."
// left out, in listing order.
std::vector<std::string> ParseSmbFolderListing(std::string_view listing);
