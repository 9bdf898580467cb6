// What the hot-copy tests share: the running system's disk with its data files, where those
// files lie, a writer that keeps changing them through the device stack while a copy runs, and
// the test machine that copies that disk with a filter listed, with the checks of the result.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "duplora/base/option_settings.h"
#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "duplora/diskmodel/sector_io.h"
#include "platform/fs.h"
#include "platform/kernel_disk.h"
#include "platform/source_guard.h"
#include "platform/storage.h"
#include "platform/volume.h"
#include "setup/kmodplacer/tests/kmod_machine.h"
#include "testing/filter_rig.h"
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

// A second fixed disk of the running system: GPT, one empty NTFS volume D:.
inline const e2e::SourceDisk &DataDisk() {
  static const e2e::SourceDisk disk = [] {
    e2e::SourceDisk s;
    s.name = "hotcopy_data";
    s.style = fixture::TableStyle::Gpt;
    s.sizeMib = 96;
    e2e::PartPlan d;
    d.spec.size_mib = 0;
    d.spec.type = "0700";
    d.content = e2e::Content::Ntfs;
    d.letter = 'D';
    d.label = "DATA";
    s.parts = {d};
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
    // This thread is the running system, whose writes the copy's guard over its source never
    // refuses: only the suite's own writes are kept off the source.
    plat::storage::RunningSystemWrites system;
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

// One copy of the running system disk by the Windows build: a running Windows (not a PE
// environment) whose system volume C: lies on disk 0 and may be written while the copy runs,
// the given filter listed as Windows lists a boot-start disk filter, and the copy of C: held
// back until the writer's first pass, so its writes certainly fall inside the copy. SetUp skips
// for a missing tool or mount and finds the data files; TearDown unloads the filter and puts
// back the options the test changed.
class HotCopyRig : public ::testing::Test {
protected:
  // `filter`: the filter's service name; `overlay`: what holds the writes meanwhile, named in
  // the skip message when no file-level mount is possible.
  HotCopyRig(std::string_view filter, const char *overlay) : filter_(filter), overlay_(overlay) {}

  void SetUp() override {
    saved_ = {GetSettings()->EwfProtection, GetSettings()->EnableEwfHD, g_EwfTempSizeMB};
    source_ = &SystemDisk();
    E2E_NEED(*source_);
    std::string why;
    if (!plat::fs::mounting_available(&why))
      GTEST_SKIP() << overlay_ << " needs a file-level mount: " << why;
    places_ = LocateFiles(source_->image, part(), &why);
    ASSERT_FALSE(places_.empty()) << why;
  }

  void TearDown() override {
    SetSectorTransferHook({});
    writer_.reset();
    plat::kernel::unload_filter(filter_);
    GetSettings()->EwfProtection = saved_.protection;
    GetSettings()->EnableEwfHD = saved_.hardDisk;
    g_EwfTempSizeMB = saved_.tempMib;
  }

  // The test machine named `name` with the source and a blank target disk of `targetMib`,
  // `faults` on the system disk, the filter listed, and with `dataDisk` a third disk, the
  // DataDisk() with its volume D:.
  void StartMachine(const std::string &name, std::vector<plat::Fault> faults = {},
                    bool dataDisk = false, uint64_t targetMib = kDiskMib) {
    if (dataDisk)
      E2E_NEED(DataDisk());
    e2e::MachinePlan plan;
    plan.targetMib = targetMib;
    plan.answersJson = R"([{"match": "セクタの読み込みに失敗しました", "answer": "no"}])";
    machine_ = std::make_unique<e2e::CopyMachine>(name, *source_, plan);
    ASSERT_TRUE(machine_->why.empty()) << machine_->why;

    plat::Machine machine;
    machine.time_scale = 0;
    machine.firmware = plat::Firmware::Uefi;
    machine.system_disk = 0;
    auto disk0 = fixture::machine_disk(machine_->SourceImage(), "System Disk", "SYS-0001",
                                       plat::BusType::Sata, 512);
    disk0.faults = std::move(faults);
    machine.disks = {disk0, fixture::machine_disk(machine_->TargetImage(), "Target Disk",
                                                  "TGT-0001", plat::BusType::Sata, 512)};
    machine.volumes.push_back({'C', 0, part().number, {}});
    if (dataDisk) {
      const fs::path image = machine_->dir() / "disk2.img";
      fs::copy_file(DataDisk().image, image, fs::copy_options::overwrite_existing);
      machine.disks.push_back(
          fixture::machine_disk(image, "Data Disk", "DAT-0001", plat::BusType::Sata, 512));
      machine.volumes.push_back({'D', 2, DataDisk().placed[0].number, {}});
    }
    ASSERT_TRUE(fixture::write_machine_folder(machine_->dir(), machine).ok());
    plat::reset_machine();
    const auto listed = fixture::list_disk_filter(filter_);
    ASSERT_TRUE(listed.ok()) << listed.error().text();
  }

  // Plans the copy of C: onto the target (with `edit`) with `tempMib` MiB for the overlay.
  void PlanCopy(uint32_t tempMib, const e2e::PlanEdit &edit = {}) {
    ASSERT_TRUE(m().Plan(edit)) << m().why;
    ASSERT_EQ(m().planned().size(), 1u);
    g_EwfTempSizeMB = tempMib;
  }

  // Runs the copy on `host` (null: a headless one, whose outcome is answered) with the writer
  // going once `isProtected` answers true; the writer has stopped when this returns. `hold`
  // runs once on the copy's first write of C:, after the writer's first pass.
  CopyRunResult RunWithWriter(std::function<bool()> isProtected, CopyRunHost *host = nullptr,
                              std::function<void()> hold = {}) {
    const uint64_t targetStart = m().planned()[0].start * 512;
    const uint64_t targetEnd = targetStart + m().planned()[0].length * 512;
    writer_ = std::make_unique<VolumeWriter>('C', places_, std::move(isProtected));
    SetSectorTransferHook([this, targetStart, targetEnd,
                           hold](bool write, const void *, uint64_t offset, uint64_t) -> uint32_t {
      if (write && offset >= targetStart && offset < targetEnd) {
        writer_->WaitBurst();
        if (hold && !gated_.load())
          hold();
        gated_.store(true);
      }
      return 0;
    });
    const CopyRunResult result = m().Run(host);
    writer_->Stop();
    SetSectorTransferHook({});
    return result;
  }

  // The writer saw the protection (`what` names it) and the copy of C: waited for its pass.
  void ExpectWriterInsideCopy(const char *what) {
    EXPECT_TRUE(writer().started()) << what << " was never seen\n" << m().LogText();
    EXPECT_TRUE(gated_.load()) << "the copy of C: never waited for the writer";
  }

  // A failed copy is not shown as a copy, neither a whole one nor one with read errors.
  void ExpectNotCopied(const CopyRunResult &result) {
    EXPECT_NE(result.outcome, CopyOutcome::Completed) << m().LogText();
    EXPECT_NE(result.outcome, CopyOutcome::CopiedWithIoErrors);
  }

  // The copy: the table and the volume pass their own checks, and every file is as it was when
  // the protection began.
  void ExpectCopyAsFrozen() {
    auto verify = fixture::run_tool({"sgdisk", "-v", m().TargetImage().string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
    const auto &planned = m().planned()[0];
    EXPECT_EQ(e2e::CheckVolume(m().TargetImage(), planned.start * 512, planned.length * 512,
                               e2e::Content::Ntfs),
              "");
    std::string why;
    const auto copied = e2e::VolumeFiles(m().TargetImage(), planned.start * 512,
                                         planned.length * 512, source_->parts[0], &why);
    const auto original =
        e2e::VolumeFiles(source_->image, part().offset, part().length, source_->parts[0], &why);
    ASSERT_TRUE(copied && original) << why;
    EXPECT_EQ(Digests(*copied), Digests(*original));
  }

  // The source holds every write the running system made, in the file system's own view, and
  // its file system is sound.
  void ExpectSourceHoldsWrites() {
    EXPECT_EQ(e2e::CheckVolume(m().SourceImage(), part().offset, part().length, e2e::Content::Ntfs),
              "");
    std::string why;
    const auto now =
        e2e::VolumeFiles(m().SourceImage(), part().offset, part().length, source_->parts[0], &why);
    ASSERT_TRUE(now) << why;
    for (const auto &[path, bytes] : Expected(writer().writes())) {
      auto it = now->find(path);
      ASSERT_NE(it, now->end()) << path;
      EXPECT_EQ(e2e::Sha256(it->second), e2e::Sha256(bytes)) << path;
    }
  }

  // The first sector of the first data file on the system disk.
  uint64_t FirstDataSector() const { return (part().offset + places_[0]) / 512; }
  // Where each data file lies in the volume.
  const std::vector<uint64_t> &places() const { return places_; }
  const fixture::PlacedPartition &part() const { return source_->placed[0]; }
  e2e::CopyMachine &m() { return *machine_; }
  const VolumeWriter &writer() const { return *writer_; }

private:
  struct Saved {
    uint32_t protection, hardDisk, tempMib;
  };

  const std::string filter_;
  const char *const overlay_;
  Saved saved_{};
  const e2e::SourceDisk *source_ = nullptr;
  std::vector<uint64_t> places_;
  std::unique_ptr<e2e::CopyMachine> machine_;
  std::unique_ptr<VolumeWriter> writer_;
  std::atomic<bool> gated_{false};
};

} // namespace hotcopy
