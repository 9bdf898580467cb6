// What the host-mode tests share.
#include "duplora/app/main/host_tests/host_rig.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "platform/host_places.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "testing/disk_image.h"
#include "testing/file_contents.h"

namespace hostrig {

namespace fs = std::filesystem;

// Works in stages and returns at the first that fails, with `why` set. What later stages would
// have filled keeps its default (null disks, numbers of -1, no `on`), so callers must check `why`
// before using the pair.
HostPair::HostPair(const std::string &name, const e2e::SourceDisk &image, uint64_t targetMib) {
  dir = fixture::fresh_dir("host_e2e_" + name);
  if (fixture::run_tool(
          {"cp", "--sparse=always", image.image.string(), (dir / "source.img").string()})
          .status != 0) {
    why = "the source image could not be copied";
    return;
  }
  {
    // resize_file needs an existing file, so an empty one is made first. A `targetMib` of 128
    // gives 128 << 20 = 134217728 bytes, which read as zeros.
    std::ofstream(dir / "target.img", std::ios::binary).close();
    fs::resize_file(dir / "target.img",
                    targetMib ? targetMib << 20 : fs::file_size(dir / "source.img"));
  }
  for (auto [disk, image] :
       {std::pair{&source, dir / "source.img"}, {&target, dir / "target.img"}}) {
    auto attached = fixture::LoopDisk::attach(image);
    if (!attached.ok()) {
      why = "host-mode tests need loop devices: " + attached.error().text();
      // Only an unsupported host sets `skip`; any other attach error leaves it false, so the two
      // cases can be told apart.
      skip = attached.error().code == plat::kNotSupported;
      return;
    }
    *disk = std::move(*attached);
  }
  const std::string list = fixture::allow_list({source.get(), target.get()});
  std::string shown;
  const auto numbers = fixture::host_disk_numbers(list, &shown);
  // Checked before the at() calls below, which would throw for a device that was not listed.
  if (!numbers.contains(source->device()) || !numbers.contains(target->device())) {
    why = "duplora-fixture show --host did not list the loop devices: " + shown;
    return;
  }
  sourceNumber = numbers.at(source->device());
  targetNumber = numbers.at(target->device());
  on = std::make_unique<fixture::OnHost>(list);
}

// The explicit reset keeps this order even if the members are ever declared in another one.
HostPair::~HostPair() { on.reset(); }

uint32_t RunOnHost(const std::string &program, const std::vector<std::string> &args,
                   std::string *output,
                   const std::vector<std::pair<std::string, std::string>> &env) {
  plat::ProcessOptions options;
  options.capture_output = true;
  options.merge_stderr = true;
  options.env = {{"QT_QPA_PLATFORM", "offscreen"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  auto run = plat::run(program, args, options, 600000);
  if (!run.ok()) {
    ADD_FAILURE() << program << ": " << run.error().text();
    // The run itself failed, so there is no exit code to give; `output` is left as the caller
    // passed it.
    return 0xFFFFFFFF;
  }
  *output = run->output;
  return run->exit_code;
}

std::string HostLog() {
  std::string text;
  std::error_code ec;
  // With the error code, a log folder that cannot be opened yields an empty text instead of an
  // exception. Directory order is unspecified, so search the text rather than rely on the order of
  // the files in it.
  for (const auto &entry : fs::recursive_directory_iterator(plat::host::log_dir(), ec))
    if (entry.is_regular_file())
      text += fixture::file_contents(entry.path());
  return text;
}

std::set<std::string> VolumeNames(const std::string &device, e2e::Content kind) {
  fixture::ToolRun run;
  if (kind == e2e::Content::Ntfs)
    run = fixture::run_tool({"ntfsls", "-R", "-a", "-f", device});
  else
    run = fixture::run_tool({"mdir", "-/", "-b", "-i", device, "::"});
  std::set<std::string> names;
  std::istringstream lines(run.output);
  std::string line;
  // mdir's own notes (a device without a geometry) are no names.
  while (std::getline(lines, line))
    if (!line.empty() && (kind == e2e::Content::Ntfs || line.starts_with("::/")))
      names.insert(line);
  // A failed listing keeps the names read so far and gains this marker, so it cannot equal a
  // successful one.
  if (run.status != 0)
    names.insert("<unreadable: " + run.output + ">");
  return names;
}

std::vector<plat::storage::PartitionEntry> Partitions(int number) {
  auto layout = plat::storage::read_layout(number);
  if (!layout.ok()) {
    ADD_FAILURE() << "disk " << number << ": " << layout.error().text();
    return {};
  }
  std::vector<plat::storage::PartitionEntry> parts;
  // An extended partition is only a container for logical ones. One primary and an extended
  // holding two logicals give three entries.
  for (const auto &p : layout->partitions)
    if (!p.extended)
      parts.push_back(p);
  return parts;
}

void ExpectSoundCopy(HostPair &p, const e2e::SourceDisk &source) {
  // The checks below read the image file, not the loop device, so the device's pending writes must
  // reach it first.
  p.target->flush();
  if (source.style == fixture::TableStyle::Gpt) {
    const auto verify = fixture::run_tool({"sgdisk", "-v", p.TargetImage().string()});
    EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;
  } else {
    const auto verify = fixture::run_tool({"sfdisk", "--verify", p.TargetImage().string()});
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
  // The kernel's partition devices of both tables, for the tools that read volumes (a
  // re-read of a table by the program drops those a kernel without the table's parser has).
  for (const fixture::LoopDisk *disk : {p.source.get(), p.target.get()})
    (void)fixture::run_tool({"partx", "-u", disk->device()});
  const auto copied = Partitions(p.targetNumber);
  const auto original = Partitions(p.sourceNumber);
  // Both sizes are asserted because the loop indexes all three lists by the same position.
  ASSERT_EQ(copied.size(), source.parts.size());
  ASSERT_EQ(original.size(), source.parts.size());
  for (size_t i = 0; i < source.parts.size(); ++i) {
    const e2e::PartPlan &part = source.parts[i];
    SCOPED_TRACE("partition " + std::to_string(i + 1));
    // The copy may be larger than its original, but never smaller.
    EXPECT_GE(copied[i].length, original[i].length);
    // These contents have no file system to check, so the bytes are compared, over the original's
    // length only: whatever a larger copy has beyond that is not looked at.
    if (part.content == e2e::Content::Raw || part.content == e2e::Content::Pattern) {
      EXPECT_EQ(e2e::ReadBytes(p.TargetImage(), copied[i].offset, original[i].length),
                e2e::ReadBytes(p.SourceImage(), original[i].offset, original[i].length));
      continue;
    }
    EXPECT_EQ(e2e::CheckVolume(p.TargetImage(), copied[i].offset, copied[i].length, part.content),
              "");
    EXPECT_EQ(VolumeNames(p.target->partition(copied[i].number), part.content),
              VolumeNames(p.source->partition(original[i].number), part.content));
  }
}

plat::Result<std::unique_ptr<MountedTarget>> MountedTarget::make(HostPair &p, bool readOnly) {
  // Starts at sector 2048, which is 1 MiB in with 512-byte sectors, and takes 32 MiB, so the
  // target must be larger than that.
  auto made =
      fixture::run_tool({"sgdisk", "-n", "1:2048:+32M", "-t", "1:8300", p.target->device()});
  if (made.status != 0)
    return plat::fail(plat::kWriteFault, "sgdisk: " + made.output);
  (void)fixture::run_tool({"partx", "-u", p.target->device()});
  made = fixture::run_tool({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            p.target->partition(1)});
  if (made.status != 0)
    return plat::fail(plat::kWriteFault, "mkfs.ext4: " + made.output);
  std::unique_ptr<MountedTarget> target(new MountedTarget);
  // A plain pointer: the pair must outlive the mounted target.
  target->p_ = &p;
  // The space is significant: Linux mount tables write it as \040, so the raw entry differs from
  // this path.
  target->point_ = p.dir / "media stick";
  auto mount = fixture::KernelMount::make(p.target->partition(1), target->point_, readOnly);
  if (!mount)
    return mount.error();
  target->mount_ = std::move(*mount);
  return target;
}

// The order matters: sync moves the file system's cache to the loop device, flush moves the
// device's to the image, and only then is the whole image hashed, metadata included.
std::string MountedTarget::Sha256() const {
  (void)fixture::run_tool({"sync", "-f", point_.string()});
  p_->target->flush();
  return e2e::Sha256File(p_->TargetImage());
}

GoAhead::GoAhead() {
  // The handler holds `this`, so the object must stay in place while it is installed, hence no
  // copying.
  plat::set_handler([this](const plat::Question &q) -> std::optional<plat::Answer> {
    asked_.push_back(q.text);
    return plat::answers_of(q.buttons).front();
  });
}

// Leaves an empty handler, not the one set before, so nested instances would not restore each
// other.
GoAhead::~GoAhead() { plat::set_handler({}); }

// Empties the list as it reads: after questions A and B the first call gives "A\nB\n", the next an
// empty string. Calling it just before an operation discards earlier questions.
std::string GoAhead::Take() {
  std::string all;
  for (const std::string &text : asked_)
    all += text + "\n";
  asked_.clear();
  return all;
}

} // namespace hostrig
