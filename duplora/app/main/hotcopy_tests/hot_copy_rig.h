// What the hot-copy tests share: the running system's disk with its data files, where those
// files lie, and a writer that keeps changing them through the device stack while a copy runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "testing/machine_folder.h"

namespace hotcopy {

namespace fs = std::filesystem;

inline constexpr int kFiles = 24;
inline constexpr uint32_t kBlock = 4096; // the volume's cluster
inline constexpr uint64_t kFileBytes = 16 * kBlock;
inline constexpr uint64_t kDiskMib = 128;

inline std::string DataPath(int i) { return "Users\\data" + std::to_string(i) + ".bin"; }

// The running system's disk: GPT, one NTFS volume C: with a Windows folder, the write filter's
// driver file and the data files the writer changes.
inline const e2e::SourceDisk &SystemDisk() {
  static const e2e::SourceDisk disk = [] {
    e2e::SourceDisk s;
    s.name = "hotcopy_system";
    s.style = fixture::TableStyle::Gpt;
    s.sizeMib = kDiskMib;
    e2e::PartPlan c;
    c.spec.size_mib = 0;
    c.spec.type = "0700";
    c.content = e2e::Content::Ntfs;
    c.letter = 'C';
    c.label = "OS";
    const auto driver = fixture::driver_file("VolGuard B01.0 C01.0");
    c.entries = {fixture::folder_entry("Windows"), fixture::folder_entry("Windows\\System32"),
                 fixture::folder_entry("Windows\\System32\\drivers"),
                 fixture::file_entry("Windows\\System32\\drivers\\volguard.sys",
                                     std::string(driver.begin(), driver.end())),
                 fixture::folder_entry("Users")};
    for (int i = 0; i < kFiles; ++i)
      c.entries.push_back(fixture::sized_file(DataPath(i), kFileBytes, 900 + i));
    s.parts = {c};
    e2e::BuildSourceDisk(s);
    return s;
  }();
  return disk;
}

// Where each data file's bytes lie in the volume: found by their content, which is unique per
// file; only a file stored in one piece is usable.
inline std::vector<uint64_t> LocateFiles(const fs::path &image,
                                         const fixture::PlacedPartition &part, std::string *why) {
  const auto volume = e2e::ReadBytes(image, part.offset, part.length);
  std::vector<uint64_t> at;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = fixture::pattern_bytes(kFileBytes, 900 + i);
    uint64_t found = UINT64_MAX;
    for (uint64_t o = 0; o + kFileBytes <= volume.size(); o += kBlock)
      if (std::memcmp(bytes.data(), volume.data() + o, kFileBytes) == 0) {
        found = o;
        break;
      }
    if (found == UINT64_MAX) {
      *why = DataPath(i) + " is not stored in one piece";
      return {};
    }
    at.push_back(found);
  }
  return at;
}

// Keeps rewriting whole clusters of the data files through the protected volume's stack once
// the protection is seen, and records each write that succeeded. The first pass over every
// cluster of every file is the burst the copy waits for.
class VolumeWriter {
public:
  struct Write {
    int file;
    uint64_t offset; // in the file
    std::string bytes;
  };

  VolumeWriter(char letter, std::vector<uint64_t> places, std::function<bool()> isProtected)
      : letter_(letter), places_(std::move(places)), isProtected_(std::move(isProtected)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~VolumeWriter() { Stop(); }

  void Stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  // Waits (bounded) until the first pass is done or the writer has stopped.
  void WaitBurst() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return burst_ || stop_.load(); });
  }
  bool started() const { return started_.load(); }
  std::vector<Write> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  int failed() const { return failed_.load(); }

private:
  void Loop() {
    while (!stop_.load() && !isProtected_())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (stop_.load())
      return EndBurst();
    started_.store(true);
    auto volume = plat::storage::Volume::open(letter_, {.write = true});
    if (!volume) {
      failed_.fetch_add(1);
      return EndBurst();
    }
    const uint64_t blocks = kFileBytes / kBlock;
    for (uint32_t round = 0; !stop_.load(); ++round) {
      for (int f = 0; f < kFiles && !stop_.load(); ++f)
        for (uint64_t b = 0; b < blocks && !stop_.load(); ++b) {
          std::string bytes(kBlock, static_cast<char>('a' + (round + f + b) % 26));
          std::snprintf(bytes.data(), 40, "round %u file %d block %llu ", round, f,
                        static_cast<unsigned long long>(b));
          const auto status = volume->write(
              places_[size_t(f)] + b * kBlock,
              std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(bytes.data()), kBlock));
          if (!status.ok()) {
            failed_.fetch_add(1);
            continue;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            writes_.push_back({f, b * kBlock, std::move(bytes)});
          }
        }
      if (round == 0)
        EndBurst();
    }
  }
  void EndBurst() {
    std::lock_guard<std::mutex> lock(mutex_);
    burst_ = true;
    cv_.notify_all();
  }

  const char letter_;
  const std::vector<uint64_t> places_;
  const std::function<bool()> isProtected_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> failed_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool burst_ = false;
  std::vector<Write> writes_;
  std::thread thread_;
};

// The files as the writer left them: the original bytes with its recorded writes applied.
inline std::map<std::string, std::string> Expected(const std::vector<VolumeWriter::Write> &writes) {
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(fixture::pattern_bytes(kFileBytes, 900 + i));
  for (const auto &w : writes)
    files[size_t(w.file)].replace(w.offset, w.bytes.size(), w.bytes);
  std::map<std::string, std::string> out;
  for (int i = 0; i < kFiles; ++i)
    out[fixture::slash_path(DataPath(i))] = files[size_t(i)];
  return out;
}

// Path -> SHA-256 of each file's bytes.
inline std::map<std::string, std::string> Digests(const std::map<std::string, std::string> &files) {
  std::map<std::string, std::string> out;
  for (const auto &[path, bytes] : files)
    out[path] = e2e::Sha256(bytes);
  return out;
}

} // namespace hotcopy
