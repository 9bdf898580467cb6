// The test machine the main program's end-to-end tests run its builds on: disk 0 a copy of a
// source image, disk 1 a blank target, and, for the Windows build, disk 2 the running system as
// C: with the program's options written. The programs run as child processes on it (offscreen,
// time scale 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "duplora/copyrun/e2e_tests/e2e_rig.h"
#include "testing/machine_folder.h"

struct LogicDRIVE;

namespace maintest {

namespace fs = std::filesystem;

struct MachineSpec {
  // The machine's folder under the test's scratch space.
  std::string name;
  // The image disk 0 copies; when empty, `sourceWhy` (or a default) says why and `sourceSkip`
  // whether the test skips rather than fails.
  fs::path source;
  std::string sourceWhy;
  bool sourceSkip = false;
  uint64_t targetMib = 160;
  // The target holds one partition the host can mount (1 MiB in, 16 MiB long).
  bool targetPartition = false;
  // A Windows PE machine without a system disk or options: only the source and the target.
  bool pe = false;
  // The drive letters of the source's partitions, in order (0 for none). Without them the
  // source's and the target's volumes are left without letters, as the source protection a
  // lettered live volume needs is not part of the Windows build.
  std::vector<char> sourceLetters;
  // Disk 3 a link to disk 0's image and disk 4 a second name (hard link) of disk 1's.
  bool aliases = false;
  // A slow target: machine time each write takes per MiB, and each flush.
  uint32_t targetWriteMsPerMib = 0;
  uint32_t targetFlushMs = 0;
  // Transfers of the target that fail.
  std::vector<plat::Fault> targetFaults;
  // The snapshot filter is listed as Windows lists a disk filter: the Windows build protects a
  // lettered source volume by the snapshot method, whose difference area goes onto C:.
  bool snapshotFilter = false;

  // The spec of a machine whose source is `source`.
  static MachineSpec Of(std::string name, const e2e::SourceDisk &source);
};

using Env = std::vector<std::pair<std::string, std::string>>;

class TestMachine {
public:
  explicit TestMachine(const MachineSpec &spec);
  ~TestMachine();
  TestMachine(const TestMachine &) = delete;
  TestMachine &operator=(const TestMachine &) = delete;

  // Why the machine could not be made ("" when it was); `skip` when the test skips for it.
  std::string why;
  bool skip = false;

  fs::path Image(int n) const { return dir_ / ("disk" + std::to_string(n) + ".img"); }
  const fs::path &dir() const { return dir_; }

  // Makes the target blank again, at the machine's target size.
  void BlankTarget() const;
  // Gives the machine that much available physical memory (machine.json).
  bool SetAvailableMemory(uint64_t bytes) const;

  // Runs `program` (a build of the program or a tool that starts one) with `args`, the machine's
  // environment and `env`: its exit code; its output in *output. Everything mounted is taken away
  // before and after the run unless `leaveMounts`, which shows what the run left.
  uint32_t Run(const std::string &program, const std::vector<std::string> &args,
               std::string *output = nullptr, const Env &env = {}, bool leaveMounts = false);

  // Texts asked or shown by the programs (prompts.log).
  std::string Prompts() const;
  // Every log line written by the programs.
  std::string Log() const;
  // Every ".log" file of the machine, prompts and the programs' logs alike.
  std::string Texts() const;
  std::string PowerLog() const;

  // The SHA-256 of every disk image of the machine, by file name; the running system's large
  // disk only `withSystem`.
  std::map<std::string, std::string> Digests(bool withSystem = true) const;
  std::string SourceSha() const { return e2e::Sha256File(Image(0)); }
  const std::string &OriginalSourceSha() const { return sourceSha_; }
  bool SourceUnchanged() const { return SourceSha() == sourceSha_; }
  void ExpectSourceUnchanged() const;
  // The target's first MiB is all zeros.
  bool TargetBlank() const;

private:
  void Build(const MachineSpec &spec);

  fs::path dir_;
  uint64_t targetMib_;
  bool options_ = false;
  std::unique_ptr<fixture::OnMachine> on_;
  std::string sourceSha_;
};

// A disk image made once in the test process, the first time a test asks for it, and shared by
// the tests after (each machine copies it).
class ImageOnce {
public:
  // Makes the image at the path given: "" when it was made, else why it was not.
  using Make = std::function<std::string(const fs::path &)>;
  ImageOnce(std::string folder, std::string file, Make make);
  // The image; empty, with the reason in *why, when it could not be made.
  const fs::path &Get(std::string *why);

private:
  std::mutex mutex_;
  std::string folder_, file_;
  Make make_;
  fs::path image_;
  std::string failure_;
};

// The copy on the target: a clean GPT (sgdisk -v), and each of the source's partitions in
// order, clean by its file system's own check and with the source's files (raw ones byte for
// byte). Each partition at least as large as on the source, or, `samePlaces`, where it lies on
// the source and at its size.
void ExpectCopied(const TestMachine &m, const e2e::SourceDisk &source, bool samePlaces);

// Writes the copy-settings file of a same-style copy of disk 0 to disk 1, planned by the
// program's own command-line layout builder, as the wizard would save it. With `edit`, the
// planned layout's partitions (the records that are no gaps, in order; two at least) are changed
// by it first.
bool WriteSettingsFile(const fs::path &path,
                       const std::function<void(std::vector<LogicDRIVE *> &)> &edit = {});

} // namespace maintest
