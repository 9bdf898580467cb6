// Pointing a test at the host under the test guard (on_host.h).
#include "testing/on_host.h"

#include <cstdlib>

#include "platform/fs.h"
#include "platform/host_places.h"
#include "platform/machine.h"

namespace fixture {

// Swaps the environment variables that choose the host's disks and recorders for the length of one
// test, and puts them back in the destructor. Both ends finish by resetting the machine, so that
// it is looked up again under the variables just set.
OnHost::OnHost(const std::optional<std::string> &disks,
               const std::optional<std::string> &recorders) {
  // An empty disk list counts as unset and is removed at the end; an empty recorder list is kept.
  if (const char *set = std::getenv(plat::host::kDisksEnv); set && *set)
    saved_ = set;
  if (const char *set = std::getenv(plat::host::kRecordersEnv))
    savedRecorders_ = set;
  if (recorders)
    ::setenv(plat::host::kRecordersEnv, recorders->c_str(), 1);
  else
    ::unsetenv(plat::host::kRecordersEnv);
  ::unsetenv("DUPLORA_MACHINE");
  ::setenv(plat::host::kDisksEnv, disks.value_or(saved_.value_or(plat::host::kNoDisks)).c_str(), 1);
  plat::reset_machine();
}

OnHost::~OnHost() {
  // Runs first, while the test's own disk list is still in force.
  plat::fs::unmount_all();
  if (saved_)
    ::setenv(plat::host::kDisksEnv, saved_->c_str(), 1);
  else
    ::unsetenv(plat::host::kDisksEnv);
  if (savedRecorders_)
    ::setenv(plat::host::kRecordersEnv, savedRecorders_->c_str(), 1);
  else
    ::unsetenv(plat::host::kRecordersEnv);
  plat::reset_machine();
}

} // namespace fixture
