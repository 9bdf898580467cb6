// The process-wide exclusion configuration and the exclusion list file beside the program.
#include "duplora/copyengine/exclude_config.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "duplora/base/log.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/text.h"

namespace {

constexpr const char *kExcludeListName = "ExcludeList.txt";
// Paths of this many UTF-16 units or fewer are never saved; lines of this many units (line
// feed counted) or fewer are never read.
constexpr size_t kShortPathUnits = 3;
constexpr size_t kReadChunk = 64 * 1024;

enum class ListEncoding { Utf8, Utf16Le, Utf16Be };

uint64_t MulSaturated(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

// Collects the file's lines as UTF-16 units and keeps those that name a path.
class ListLineCollector {
public:
  explicit ListLineCollector(std::vector<std::string> &out) : out_(out) {}

  // One line: its units, with `hasLineFeed` when a line feed ended it.
  void Line(std::u16string line, bool hasLineFeed) {
    if (hasLineFeed) {
      // Text mode gives a CR LF line end as a single LF.
      if (!line.empty() && line.back() == u'\r')
        line.pop_back();
      line.push_back(u'\n');
    }
    // A wide C string ends at its first NUL.
    if (size_t nul = line.find(u'\0'); nul != std::u16string::npos)
      line.resize(nul);
    if (line.size() <= kShortPathUnits)
      return;
    while (!line.empty() && line.back() == u'\n')
      line.pop_back();
    while (!line.empty() && line.back() == u'\r')
      line.pop_back();
    if (!line.empty())
      out_.push_back(plat::text::utf16_to_utf8(line));
  }

private:
  std::vector<std::string> &out_;
};

// Splits the bytes after the byte-order mark into lines, a chunk at a time, so a list of any
// size is read with memory for its longest line only.
class ListDecoder {
public:
  ListDecoder(ListEncoding encoding, ListLineCollector &lines)
      : encoding_(encoding), lines_(lines) {}

  void Feed(const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (encoding_ == ListEncoding::Utf8) {
        // 0x0A never occurs inside a multi-byte UTF-8 sequence.
        if (data[i] == 0x0A) {
          lines_.Line(plat::text::utf8_to_utf16(utf8_), true);
          utf8_.clear();
        } else {
          utf8_.push_back(static_cast<char>(data[i]));
        }
        continue;
      }
      if (!haveHalf_) {
        half_ = data[i];
        haveHalf_ = true;
        continue;
      }
      haveHalf_ = false;
      const char16_t unit = encoding_ == ListEncoding::Utf16Le
                                ? static_cast<char16_t>(half_ | (data[i] << 8))
                                : static_cast<char16_t>((half_ << 8) | data[i]);
      if (unit == u'\n') {
        lines_.Line(std::move(utf16_), true);
        utf16_.clear();
      } else {
        utf16_.push_back(unit);
      }
    }
  }

  // The last line, when the file does not end with a line feed. A final odd byte cannot
  // form a unit and is dropped.
  void Finish() {
    if (encoding_ == ListEncoding::Utf8 && !utf8_.empty())
      lines_.Line(plat::text::utf8_to_utf16(utf8_), false);
    if (encoding_ != ListEncoding::Utf8 && !utf16_.empty())
      lines_.Line(std::move(utf16_), false);
    utf8_.clear();
    utf16_.clear();
  }

private:
  ListEncoding encoding_;
  ListLineCollector &lines_;
  std::string utf8_;
  std::u16string utf16_;
  uint8_t half_ = 0;
  bool haveHalf_ = false;
};

// The encoding named by the first four bytes (missing bytes count as 0) and the length of
// its byte-order mark.
ListEncoding EncodingOf(const std::array<uint8_t, 4> &head, size_t &markBytes) {
  if (head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    markBytes = 3;
    return ListEncoding::Utf8;
  }
  if (head[0] == 0xFF && head[1] == 0xFE) {
    markBytes = 2;
    return ListEncoding::Utf16Le;
  }
  if (head[0] == 0xFE && head[1] == 0xFF) {
    markBytes = 2;
    return ListEncoding::Utf16Be;
  }
  markBytes = 0;
  return ListEncoding::Utf16Le;
}

void LogSaveError(uint32_t code) {
  WriteLog(4, "CExcludeConfig::SaveExcludePathList: 除外設定ファイルのオープンエラー (%lu)",
           static_cast<unsigned long>(code));
}

// Writes `data` to a new temporary file beside `file` and renames it over `file`. On failure
// the temporary file is gone, `file` is untouched and the answer is the Windows error number.
uint32_t ReplaceFileContents(const std::filesystem::path &file, const std::string &data) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  std::error_code ec;
  // A temporary file left by an interrupted save; a folder of that name makes the open fail.
  std::filesystem::remove(temp, ec);
  // "x": never reuse or follow whatever else may stand at that name.
  std::FILE *out = std::fopen(temp.c_str(), "wbx");
  if (out == nullptr)
    return plat::error_from_errno(errno);
  int err = 0;
  if (std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fflush(out) != 0)
    err = errno != 0 ? errno : EIO;
  if (std::fclose(out) != 0 && err == 0)
    err = errno != 0 ? errno : EIO;
  if (err == 0) {
    std::filesystem::rename(temp, file, ec);
    err = ec.value();
  }
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return plat::error_from_errno(err);
  }
  return plat::kSuccess;
}

} // namespace

void CExcludeConfig::AddExcludePath(const std::string &path) { m_ExcludePaths.push_back(path); }

void CExcludeConfig::AppendExcludePathList(const std::vector<std::string> &paths) {
  // The list may be this object's own.
  const std::vector<std::string> copy = paths;
  m_ExcludePaths.insert(m_ExcludePaths.end(), copy.begin(), copy.end());
}

void CExcludeConfig::ClearExcludePathList() { m_ExcludePaths.clear(); }

void CExcludeConfig::GetExcludePathList(std::vector<std::string> &out) const {
  out = m_ExcludePaths;
}

void CExcludeConfig::InitializeDriveSizes(LogicDRIVE *records, int count) {
  ExclusionEnabled = 0;
  m_DriveSizes.clear();
  if (records == nullptr)
    return;
  const int n = std::clamp(count, 0, kMaxLogicDrives);
  for (int i = 0; i < n; ++i) {
    const LogicDRIVE &d = records[i];
    if (d.DriveLetter == 0)
      continue;
    DriveExclusionSize entry;
    entry.DriveLetter = d.DriveLetter;
    entry.UsedBytes = MulSaturated(GetDriveSectorSize(d), d.UsedSectors);
    entry.ExclusionPossible = (d.PartitionType == 7 && d.FileSystem == kFsNtfs) ? 1 : 0;
    m_DriveSizes[entry.DriveLetter] = entry;
  }
  ApplyReducedUsedSectors(records, count);
}

int CExcludeConfig::HasDrive(char16_t letter) const {
  return m_DriveSizes.count(letter) != 0 ? 1 : 0;
}

int CExcludeConfig::IsExcludableDrive(char16_t letter) const {
  auto it = m_DriveSizes.find(letter);
  return it != m_DriveSizes.end() ? static_cast<int>(it->second.ExclusionPossible) : 0;
}

void CExcludeConfig::SetExcludedSize(char16_t letter, uint64_t bytes) {
  DriveExclusionSize &entry = m_DriveSizes[letter];
  entry.DriveLetter = letter;
  entry.ExcludedBytes = bytes;
}

uint64_t CExcludeConfig::GetUsedSize(char16_t letter) { return m_DriveSizes[letter].UsedBytes; }

uint64_t CExcludeConfig::GetReducedUsedSize(char16_t letter) {
  const DriveExclusionSize &entry = m_DriveSizes[letter];
  if (ExclusionEnabled == 0)
    return entry.UsedBytes;
  if (entry.UsedBytes < entry.ExcludedBytes) {
    WriteLog(
        3, "警告：除外サイズがパーティションの使用サイズを超過しています。(使用：%llu, 除外：%llu)",
        static_cast<unsigned long long>(entry.UsedBytes),
        static_cast<unsigned long long>(entry.ExcludedBytes));
    return 0;
  }
  return entry.UsedBytes - entry.ExcludedBytes;
}

uint64_t CExcludeConfig::GetTotalExcludedSize() const {
  uint64_t total = 0;
  for (const auto &[letter, entry] : m_DriveSizes) {
    if (entry.ExclusionPossible == 0)
      continue;
    if (__builtin_add_overflow(total, entry.ExcludedBytes, &total))
      return std::numeric_limits<uint64_t>::max();
  }
  return total;
}

void CExcludeConfig::RestoreUsedSectors(LogicDRIVE *records, int count) {
  SetUsedSectors(records, count, false);
}

void CExcludeConfig::ApplyReducedUsedSectors(LogicDRIVE *records, int count) {
  SetUsedSectors(records, count, true);
}

void CExcludeConfig::SetUsedSectors(LogicDRIVE *records, int count, bool reduced) {
  if (records == nullptr)
    return;
  const int n = std::clamp(count, 0, kMaxLogicDrives);
  for (int i = 0; i < n; ++i) {
    LogicDRIVE &d = records[i];
    const uint32_t sectorSize = GetDriveSectorSize(d);
    if (d.DriveLetter == 0 || sectorSize == 0 || !HasDrive(d.DriveLetter))
      continue;
    const uint64_t bytes = reduced ? GetReducedUsedSize(d.DriveLetter) : GetUsedSize(d.DriveLetter);
    d.UsedSectors = bytes / sectorSize;
  }
}

int CExcludeConfig::LoadExcludePathList(std::vector<std::string> &out) {
  return LoadExcludePathListFrom(GetExcludeListFilePath(), out);
}

int CExcludeConfig::LoadExcludePathListFrom(const std::filesystem::path &file,
                                            std::vector<std::string> &out) {
  out.clear();
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return 0;
  std::array<uint8_t, 4> head{};
  in.read(reinterpret_cast<char *>(head.data()), head.size());
  const size_t headBytes = static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
  size_t markBytes = 0;
  const ListEncoding encoding = EncodingOf(head, markBytes);
  markBytes = std::min(markBytes, headBytes);

  ListLineCollector lines(out);
  ListDecoder decoder(encoding, lines);
  decoder.Feed(head.data() + markBytes, headBytes - markBytes);
  std::vector<char> chunk(kReadChunk);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0)
      break;
    decoder.Feed(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<size_t>(got));
  }
  decoder.Finish();
  return static_cast<int>(std::min<size_t>(out.size(), std::numeric_limits<int>::max()));
}

int CExcludeConfig::SaveExcludePathList(const std::vector<std::string> &paths) {
  const std::filesystem::path file = GetExcludeListFilePath();
  if (paths.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec); // false without error when there is no file
    if (ec) {
      LogSaveError(plat::error_from_errno(ec.value()));
      return 0;
    }
    return 1;
  }
  std::string data = "\xFF\xFE";
  for (const std::string &path : paths) {
    const std::u16string units = plat::text::utf8_to_utf16(path);
    if (units.size() <= kShortPathUnits)
      continue;
    const std::vector<uint8_t> bytes = plat::text::utf16le_bytes(units);
    data.append(bytes.begin(), bytes.end());
    data.append("\r\0\n\0", 4);
  }
  const uint32_t error = ReplaceFileContents(file, data);
  if (error != plat::kSuccess) {
    LogSaveError(error);
    return 0;
  }
  return 1;
}

CExcludeConfig *GetExcludeConfig() {
  static CExcludeConfig config;
  return &config;
}

std::filesystem::path GetExcludeListFilePath() { return plat::bin_dir() / kExcludeListName; }
