// The count behind the exclusion size calculation: how many files and bytes the exclusion paths
// take on each source drive. It reads the drives' volumes through the platform (read only) and
// runs on a worker thread; it touches no window and reports through a sink.
//
// A file is counted once per volume, whatever the number of its names or of the exclusion
// paths that reach it. A file with several names (hard links) is counted only when every one
// of its names is covered by the exclusion paths: a name outside them keeps the file in the
// copy. Junctions and symbolic links are neither followed nor counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What the count tells its window. Called on the counting thread.
class CReductionSink {
public:
  virtual ~CReductionSink() = default;
  // The folder being walked ("C:\dir\").
  virtual void OnFolder(const std::string &folder) = 0;
  // One row per exclusion path of a counted drive: found false when the path does not exist.
  virtual void OnPathCounted(const std::string &path, bool found, uint64_t files,
                             uint64_t bytes) = 0;
};

class CReductionCounter {
public:
  // Drives to count (upper-case letters) with their bytes, set back to 0 by Run.
  std::map<char, uint64_t> m_DriveSizes;
  uint64_t m_TotalBytes = 0;
  uint64_t m_TotalFiles = 0;

  // 1 while the count may go on; 0 asks it to stop (polled before every path, folder and
  // folder entry).
  std::atomic<int> m_Running{1};
  // For tests: called before each exclusion path is counted.
  std::function<void(const std::string &)> m_BeforePath;

  // Counts `paths` on every drive in ascending letter order. A path belongs to the drive of
  // its first letter (case ignored); paths of other drives are passed over. Answers true when
  // every drive was counted, false when the count was stopped.
  bool Run(const std::vector<std::string> &paths, CReductionSink &sink);
};
