// What the exclusion dialogs share about paths: when an exclusion path covers a name, how a
// folder of a drive is listed (through the platform's file-level access, read only), and the
// texts of the file list's size and attribute columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether the exclusion path `exclusion` covers the full path `name` ("C:\dir\file"). A folder
// exclusion (`isFolder`) covers every name below it: it must be a prefix of the name, compared
// without regard to case as Windows compares names, that ends at a component boundary (so
// "C:\a" and "C:\a\" cover "C:\a\x" but never "C:\ab\x"). A file exclusion covers only the
// name itself, case ignored.
bool ExclusionCoversName(std::string_view exclusion, bool isFolder, std::string_view name);

// Whether two drive letters are the same drive (case ignored).
bool SameDriveLetter(char a, char b);

// The text of the size column: bytes / 1024 + 1 in groups of three digits separated by ","
// followed by " KB" (0 bytes: "1 KB", 1,024 bytes: "2 KB", 1,234,567 bytes: "1,206 KB").
std::string FormatSizeInKB(uint64_t bytes);

// Windows file attribute bits that the attribute column shows.
inline constexpr uint32_t kFileReadOnly = 0x1, kFileHidden = 0x2, kFileSystem = 0x4,
                          kFileDirectory = 0x10, kFileArchive = 0x20, kFileReparsePoint = 0x400,
                          kFileCompressed = 0x800, kFileEncrypted = 0x4000;
// "R", "H", "S", "A", "C", "E" for the bits set, in that order.
std::string AttributeLetters(uint32_t attributes);

// The entries of a host folder ("." and ".." left out), read without exceptions (the counting
// worker must never throw); nullopt when the folder cannot be opened. A read error part way
// ends the list there.
std::optional<std::vector<std::filesystem::directory_entry>>
HostFolderEntries(const std::filesystem::path &folder);

// One entry of a folder as the folder search gives it.
struct FolderEntry {
  std::string name;
  bool directory = false;
  bool reparse = false; // a junction or symbolic link: never walked, never a tree folder
  uint32_t attributes = 0;
  uint64_t size = 0;
  int64_t lastWrite = 0; // seconds since 1970
};

// Where the tree dialog reads its folders: a drive's folders by their Windows path. The
// platform's implementation reads the lettered volumes of the machine, read only; tests may
// give their own.
class CFolderSource {
public:
  virtual ~CFolderSource() = default;
  // The entries of a folder ("C:\dir\", "." and ".." left out), in name order; nullopt when
  // the folder cannot be searched.
  virtual std::optional<std::vector<FolderEntry>> ListFolder(const std::string &folder) = 0;
  // The entry a path names (a trailing backslash ignored); nullopt when nothing is there.
  virtual std::optional<FolderEntry> Stat(const std::string &path) = 0;
  // Whether a folder holds any entry (the tree shows an expand button then).
  virtual bool HasEntries(const std::string &folder);
  // Whether the drive of a root "X:\" is a removable drive.
  virtual bool IsRemovableDrive(char letter) = 0;
};

// The machine's lettered volumes through plat::fs (mounted read only on first use).
class CPlatformFolderSource : public CFolderSource {
public:
  std::optional<std::vector<FolderEntry>> ListFolder(const std::string &folder) override;
  std::optional<FolderEntry> Stat(const std::string &path) override;
  bool HasEntries(const std::string &folder) override;
  bool IsRemovableDrive(char letter) override;
};
