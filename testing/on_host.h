// Pointing a test at the host under the test guard, with the disks it admits.
#pragma once

#include <optional>
#include <string>

namespace fixture {

// Points this process at the host for the length of one test, under the test guard: no
// machine folder, and DUPLORA_HOST_DISKS set to `disks` ("none": the host machine lists no
// disk; otherwise loop devices, "/dev/loop7,/dev/loop8"). Without `disks` the list the test
// run was given stays, else "none". The host's optical drives are the files `recorders` lists
// (DUPLORA_HOST_RECORDERS, comma-separated), none without it. At the end takes away the
// file-level mounts made, puts both lists back as they were and forgets the host machine.
class OnHost {
public:
  explicit OnHost(const std::optional<std::string> &disks = std::nullopt,
                  const std::optional<std::string> &recorders = std::nullopt);
  ~OnHost();
  OnHost(const OnHost &) = delete;
  OnHost &operator=(const OnHost &) = delete;

private:
  std::optional<std::string> saved_;
  std::optional<std::string> savedRecorders_;
};

} // namespace fixture
