// The partition tool's DiskPart scripts: their texts, the script file beside the program, the
// DiskPart run, and the extended partition found in DiskPart's partition list.
//
// The script file is "SliceRemover.script" in the program's folder (the program file itself is
// "SliceRemover" here, without the ".exe" that keeps the two apart on Windows); the partition
// list goes through the command file (the script path + ".cmd") and "Redirect.txt" beside it.
// Every write deletes the old file first; the files stay after use. Numbers and letters in the
// scripts are the survey's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

std::string WholeDiskScript(int disk);
std::string PartitionDeleteScript(int disk, int partition);
std::string DynamicVolumeDeleteScript(char letter);
std::string SetActiveScript(int disk, int partition);
std::string FormatScript(int disk, int partition);
std::string ListPartitionsScript(int disk);
std::string CommandFileText(const std::string &scriptPath, const std::string &outputPath);
std::string LetterAssignmentScript(int disk, int partition, uint64_t gptAttributes);

class PartitionScriptFiles {
public:
  explicit PartitionScriptFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path ScriptPath() const { return folder_ / "SliceRemover.script"; }
  std::filesystem::path CommandFilePath() const { return folder_ / "SliceRemover.script.cmd"; }
  std::filesystem::path RedirectPath() const { return folder_ / "Redirect.txt"; }

  // Deletes the script file and writes it anew with the text. FALSE (0) when it cannot be made.
  int WritePartitionScript(const std::string &text) const;
  // The same for the command file.
  int WriteCommandFile(const std::string &text) const;

  // Runs DiskPart on the script file ("/s" and its path), shown or hidden, and waits for it
  // without a time limit. TRUE (1) when it started and reported success (exit code 0).
  int RunPartitionScript(bool show) const;

  // The command file's work: DiskPart on the script file, its output kept in Redirect.txt.
  // Run directly, never through a shell. FALSE (0) when DiskPart does not start.
  int RunCommandFile() const;

private:
  std::filesystem::path folder_;
};

// Reads DiskPart's "list partition" output for the extended partition: the first line with
// "拡張" (lines of at most 255 characters, trimmed), read as "%s %d %s %d %s %d %s", gives its
// number; reading stops there. `number` stays empty when no such line has one. False when the
// file does not open.
bool ReadExtendedPartitionNumber(const std::filesystem::path &listOutput,
                                 std::optional<int> &number);
