// DiskInspector's command line and unattended modes.
#include "tools/diskinspector/startup_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/clock.h"
#include "platform/letters.h"
#include "platform/process.h"
#include "tools/common/switch_argument.h"
#include "tools/diskinspector/drive_report.h"
#include "tools/diskinspector/output_file.h"
#include "tools/diskinspector/sector_dump.h"
#include "tools/diskinspector/sector_images.h"
#include "tools/diskinspector/text_format.h"

namespace {

// The joined command line, its upper-cased copy and where each argument ends.
class LineScan {
public:
  explicit LineScan(const std::vector<std::string> &args) {
    for (const std::string &a : args) {
      if (!line_.empty())
        line_ += ' ';
      line_ += a;
      ends_.push_back(line_.size());
    }
    Refresh();
  }

  void AppendBlank() {
    line_ += ' ';
    Refresh();
  }

  bool Has(const char *name) const { return upper_.find(name) != std::string::npos; }

  // The value of a path switch; `closed` tells whether its closing quote (or, unquoted, the
  // end of its argument) was found. nullopt when the switch is absent.
  std::optional<std::string> PathValue(const char *name, bool *closed = nullptr) const {
    const size_t at = upper_.find(name);
    if (at == std::string::npos)
      return std::nullopt;
    size_t from = at + std::char_traits<char>::length(name);
    bool done = true;
    size_t to;
    if (from < line_.size() && line_[from] == '"') {
      ++from;
      to = line_.find('"', from);
      if (to == std::string::npos) {
        to = line_.size();
        done = false;
      }
    } else {
      to = ArgumentEnd(from);
    }
    if (closed)
      *closed = done;
    return line_.substr(from, to - from);
  }

  // The text of a number switch: up to the next blank. nullopt when the switch is absent.
  std::optional<std::string> NumberText(const char *name) const {
    const size_t at = upper_.find(name);
    if (at == std::string::npos)
      return std::nullopt;
    const size_t from = at + std::char_traits<char>::length(name);
    const size_t blank = line_.find(' ', from);
    return line_.substr(from, blank == std::string::npos ? std::string::npos : blank - from);
  }

  // A number switch: its text converted as a signed 64-bit number (a sign allowed, conversion
  // stops at the first non-digit; IsDecimalNumber tells whether the whole text was one).
  std::optional<int64_t> NumberValue(const char *name) const {
    const auto text = NumberText(name);
    if (!text)
      return std::nullopt;
    return std::strtoll(text->c_str(), nullptr, 10);
  }

private:
  void Refresh() {
    upper_ = line_;
    // ASCII only, so positions in the copy are positions in the line.
    for (char &c : upper_)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }

  size_t ArgumentEnd(size_t pos) const {
    for (size_t end : ends_)
      if (end >= pos)
        return end;
    return line_.size();
  }

  std::string line_;
  std::string upper_;
  std::vector<size_t> ends_;
};

// Whether the text is a whole signed decimal number that fits 64 bits.
bool IsDecimalNumber(const std::string &text) {
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  if (i >= text.size() ||
      !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  errno = 0;
  std::strtoll(text.c_str(), nullptr, 10);
  return errno != ERANGE;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string> &args) {
  CommandLine cl;
  LineScan scan(args);
  if (HasSwitchArgument(args, "SAVEMBR")) {
    cl.saveMbr = true;
    return cl;
  }
  StartupOptions &o = cl.options;
  o.reportPath = scan.PathValue("/SAVE=").value_or("");
  o.imagePath = scan.PathValue("/IMAGE=").value_or("");
  if (scan.Has("/GETDUMP")) {
    scan.AppendBlank();
    auto start = scan.NumberValue("/STARTSEC=");
    auto type = scan.NumberValue("/TYPE=");
    bool closed = false;
    auto folder = scan.PathValue("/FILEPATH=", &closed);
    auto disk = scan.NumberValue("/DISKNO=");
    if (!start || !type || !folder || !disk) {
      cl.incompleteDump = true;
      return cl;
    }
    // A number that is not one would otherwise dump another range (text reads as sector 0):
    // the dump is refused naming it, before anything is written.
    for (const char *name : {"/STARTSEC=", "/ENDSEC=", "/TYPE=", "/DISKNO="}) {
      const auto text = scan.NumberText(name);
      if (text && !IsDecimalNumber(*text)) {
        o.malformedNumber = name + *text;
        break;
      }
    }
    o.dumpStartSector = *start;
    // An end below the start dumps the start sector alone.
    o.dumpEndSector =
        std::max(scan.NumberValue("/ENDSEC=").value_or(o.dumpStartSector), o.dumpStartSector);
    o.dumpType = static_cast<int32_t>(*type);
    o.dumpDiskNumber = static_cast<int32_t>(*disk);
    o.dumpFolder = *folder;
    o.dumpFlag = closed ? 1 : 0;
  }
  return cl;
}

bool IsUnattended(const StartupOptions &options) {
  return !options.reportPath.empty() || !options.imagePath.empty() || options.dumpFlag == 1;
}

bool QuickSaveMbr(const std::filesystem::path &folder) {
  constexpr uint64_t kBytes = 63 * 512;
  auto drive = plat::letters::system_drive();
  if (!drive)
    return false;
  const int disk = GetDiskNumberFromDriveLetter(*drive);
  if (disk < 0)
    return false;
  const plat::SystemTime t = plat::now_local();
  const std::string name = FormatText("DiskInspector_MBR%04d%02d%02d%02d%02d.img", t.year, t.month,
                                      t.day, t.hour, t.minute);
  // 32,256 bytes whatever the disk's sector size: read whole sectors that cover them, so a disk
  // of 4,096-byte sectors gives its bytes too and not a failed, unaligned read.
  uint32_t bps = 512;
  uint64_t total = 0;
  if (GetDiskSectorInfo(disk, &bps, &total) != 1 || bps == 0)
    bps = 512;
  const uint64_t sectors = (kBytes + bps - 1) / bps;
  std::vector<uint8_t> buf(sectors * bps, 0);
  if (ReadSector(disk, 0, sectors, buf.data(), bps) != 1)
    std::fill(buf.begin(), buf.end(), 0);
  buf.resize(kBytes);
  return WriteWholeFile(JoinPath(folder.string(), name), buf);
}

void RunUnattended(const DiskSurvey &survey, StartupOptions &options) {
  if (!options.reportPath.empty() || !options.imagePath.empty()) {
    plat::sleep_ms(500);
    if (!options.reportPath.empty())
      WriteDriveReport(survey, options.reportPath);
    if (!options.imagePath.empty())
      ExportSectorImages(survey, ExportTargetFromPath(options.imagePath), false);
    return;
  }
  if (options.dumpFlag != 1)
    return;
  std::string refusal;
  if (RunCommandLineDump(survey, options, refusal) != 0) {
    std::fprintf(stderr, "DiskInspector: %s\n", refusal.c_str());
    plat::exit_process(kExitDumpRefused);
  }
}

int RunCommandLineDump(const DiskSurvey &survey, StartupOptions &options, std::string &refusal) {
  if (!options.malformedNumber.empty()) {
    refusal = FormatText(kDumpNumberMessage, options.malformedNumber.c_str());
    return kExitDumpRefused;
  }
  const DiskInfoRecord *disk = survey.FindDisk(options.dumpDiskNumber);
  const uint32_t bytesPerSector = disk && disk->bytesPerSector != 0 ? disk->bytesPerSector : 512;
  refusal = DumpRangeRefusal(options.dumpDiskNumber, options.dumpStartSector, options.dumpEndSector,
                             bytesPerSector);
  if (!refusal.empty())
    return kExitDumpRefused;
  const auto start = static_cast<uint64_t>(options.dumpStartSector);
  const auto end = static_cast<uint64_t>(options.dumpEndSector);
  options.dumpFileName =
      DumpFileName(disk ? disk->modelText : std::string(), start, end, options.dumpType);
  plat::sleep_ms(10000);
  DumpJob job;
  job.hasWindow = 0;
  job.diskNumber = options.dumpDiskNumber;
  job.startSector = start;
  job.endSector = end;
  job.path = options.dumpFolder;
  job.fileName = options.dumpFileName;
  job.bytesPerSector = bytesPerSector;
  job.dumpType = options.dumpType;
  DumpInProgress = 1;
  // The disk may have gone during the wait; the writer checks the range again.
  if (WriteSectorDump(job) == -2) {
    refusal = DumpRangeRefusal(job.diskNumber, options.dumpStartSector, options.dumpEndSector,
                               bytesPerSector);
    if (refusal.empty())
      refusal = kDumpRangeMessage;
    return kExitDumpRefused;
  }
  return 0;
}
