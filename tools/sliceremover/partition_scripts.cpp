// The partition tool's DiskPart scripts and runs.
#include "tools/sliceremover/partition_scripts.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "platform/process.h"
#include "tools/sliceremover/slice_log.h"

// `clean` removes the partitioning of the whole disk, so no partition is selected first.
std::string WholeDiskScript(int disk) {
  return SliceFormat("Select Disk=%d\r\nclean\r\nexit", disk);
}

// `override` lets DiskPart delete protected partitions too, such as EFI system or recovery ones,
// which it otherwise refuses.
std::string PartitionDeleteScript(int disk, int partition) {
  return SliceFormat("Select Disk=%d\r\nSelect Partition=%d\r\nDelete Partition override\r\nexit",
                     disk, partition);
}

// A dynamic volume is selected as a volume, by its letter, and not as a partition of one disk.
// With `noerr` DiskPart goes on after an error, so a failed deletion need not show in the exit
// code.
std::string DynamicVolumeDeleteScript(char letter) {
  return SliceFormat("Select Volume=%c\r\nDelete Volume noerr\r\nexit", letter);
}

std::string SetActiveScript(int disk, int partition) {
  return SliceFormat("Select Disk=%d\r\n Select Partition=%d\r\nactive\r\nexit", disk, partition);
}

// `override` dismounts the volume even when it is in use, and `quick` skips the surface scan.
std::string FormatScript(int disk, int partition) {
  return SliceFormat(
      "Select Disk=%d\r\nSelect Partition=%d\r\nformat recommended override quick\r\nexit", disk,
      partition);
}

std::string ListPartitionsScript(int disk) {
  return SliceFormat("Select Disk=%d\r\nlist partition\r\n", disk);
}

// The paths are quoted because the program's folder may contain blanks.
std::string CommandFileText(const std::string &scriptPath, const std::string &outputPath) {
  return SliceFormat("DiskPart.exe /s \"%s\" > \"%s\"\r\nexit", scriptPath.c_str(),
                     outputPath.c_str());
}

// `assign` without a letter takes the next free one. The attributes are written as a whole in
// hexadecimal: a value with only bit 63 set becomes 0x8000000000000000.
std::string LetterAssignmentScript(int disk, int partition, uint64_t gptAttributes) {
  return SliceFormat("Select Disk=%d\r\nSelect Partition=%d\r\nassign\r\ngpt attributes=0x%llX\r\n"
                     "exit",
                     disk, partition, static_cast<unsigned long long>(gptAttributes));
}

namespace {

// A missing old file is no error, so the result of the removal is not looked at. Binary mode keeps
// the CR LF of the texts as they are, and closing before the last test lets a failed flush answer
// 0.
int write_fresh(const std::filesystem::path &path, const std::string &text) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    return 0;
  out << text;
  out.close();
  return out ? 1 : 0;
}

} // namespace

int PartitionScriptFiles::WritePartitionScript(const std::string &text) const {
  return write_fresh(ScriptPath(), text);
}

int PartitionScriptFiles::WriteCommandFile(const std::string &text) const {
  return write_fresh(CommandFilePath(), text);
}

int PartitionScriptFiles::RunPartitionScript(bool show) const {
  plat::ProcessOptions options;
  options.hidden = !show;
  auto process = plat::Process::start("DiskPart.exe", {"/s", ScriptPath().string()}, options);
  if (!process)
    return 0;
  // An empty result from the wait counts as failure, just like a nonzero exit code.
  auto code = process->wait();
  return code && *code == 0 ? 1 : 0;
}

// Unlike RunPartitionScript this does not look at the exit code: 1 means that DiskPart ran and its
// output was passed on to the file.
int PartitionScriptFiles::RunCommandFile() const {
  plat::ProcessOptions options;
  options.capture_output = true;
  auto run = plat::run("DiskPart.exe", {"/s", ScriptPath().string()}, options);
  if (!run)
    return 0;
  std::error_code ec;
  std::filesystem::remove(RedirectPath(), ec);
  std::ofstream(RedirectPath(), std::ios::binary | std::ios::trunc) << run->output;
  return 1;
}

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Once a first non-blank is found, a last one exists too, so the length below cannot underflow.
std::string trimmed(std::string s) {
  const char *blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

} // namespace

bool ReadExtendedPartitionNumber(const std::filesystem::path &listOutput,
                                 std::optional<int> &number) {
  number.reset();
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(listOutput.c_str(), "rb"));
  if (!f)
    return false;
  // A longer line arrives in pieces of 255 characters, each tested as a line of its own.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, f.get())) {
    const std::string line = trimmed(buffer);
    if (line.find("拡張") == std::string::npos)
      continue;
    char w1[260], w2[260], w3[260], w4[260];
    int first = 0, second = 0, third = 0;
    // Two conversions are enough: the leading word and the number after it. "Partition 2 拡張 99 GB
    // 101 MB" gives 2; the rest of the line is read but not used. The widths leave room for the
    // terminator in each 260-byte buffer.
    if (std::sscanf(line.c_str(), "%259s %d %259s %d %259s %d %259s", w1, &first, w2, &second, w3,
                    &third, w4) >= 2)
      number = first;
    break;
  }
  return true;
}
