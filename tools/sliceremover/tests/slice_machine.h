// Test machines for the partition tool: disk images with volumes, a system drive C: (or X:
// under Windows PE) that is a plain folder, and scripted answers to its questions.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/prompt.h"
#include "testing/disk_image.h"
#include "testing/volumes.h"

namespace slice_test {

// One partition: the image spec's entry and, optionally, a volume made in it.
struct TestPartition {
  fixture::PartitionSpec spec;
  std::optional<fixture::VolumeContent> volume;
};

TestPartition Part(const std::string &type, uint64_t mib);
TestPartition Part(const std::string &type, uint64_t mib, fixture::FsKind fs,
                   const std::string &label = "");

struct TestDisk {
  fixture::TableStyle style = fixture::TableStyle::Gpt;
  uint64_t size_mib = 64;
  std::vector<TestPartition> partitions;
  std::string attributes; // more machine.json keys of the disk: R"("bus": "usb")"
};

struct MachineOptions {
  std::optional<int> system_disk;
  bool pe = false; // the system folder is X:\Windows\System32 with wpeinit.exe
  // More entries of machine.json's "volumes": R"({"letter": "R", "disk": 0, "partition": 2})"
  std::string volumes;
};

// Builds d<N>.img for each disk and machine.json in `dir`; the placements by disk.
plat::Result<std::vector<std::vector<fixture::PlacedPartition>>>
BuildMachine(const std::filesystem::path &dir, const std::vector<TestDisk> &disks,
             const MachineOptions &options = {});

// The host folder behind the system drive, and the log file of today in it.
std::filesystem::path SystemRoot(const std::filesystem::path &dir);
std::filesystem::path TodaysLog(const std::filesystem::path &dir);
// The log's lines (UTF-16LE with its mark, CR LF) as UTF-8, without their line ends.
std::vector<std::string> ReadLog(const std::filesystem::path &file);

// Partitions as sfdisk reads the image: number -> "start size type*" (boot flag as '*').
std::map<int, std::string> SfdiskTable(const std::filesystem::path &image);

// Answers the questions of this process in order while it lives; a question beyond the list
// takes its default, and a message (OK alone) is only recorded. Records what was asked.
class Answers {
public:
  explicit Answers(std::vector<plat::Answer> answers);
  ~Answers();
  Answers(const Answers &) = delete;
  Answers &operator=(const Answers &) = delete;
  // Text of each question asked, in order.
  const std::vector<std::string> &asked() const { return asked_; }
  bool all_used() const { return next_ == answers_.size(); }

private:
  std::vector<plat::Answer> answers_;
  size_t next_ = 0;
  std::vector<std::string> asked_;
};

} // namespace slice_test
