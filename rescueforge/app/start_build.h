// The start command of the main page: checks that the chosen method can work and the target
// can hold the result, asks what the target needs, and writes the job for the build worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "rescueforge/app/main_page_model.h"

struct StartBuildHooks {
  // The save dialog of an ISO output: the chosen path, empty when cancelled.
  std::function<std::string()> chooseSaveIsoPath;
  // The size a recovery-image build needs (the boot image builder's estimate), -1 after it
  // has shown why it cannot tell.
  std::function<int64_t()> estimateReImageSize;
};

// 1 when the kit method goes ahead with an installed kit (the builder's pipeline reads it).
extern std::atomic<int> g_UseInstalledKit;

// Runs the checks and questions; true when the job is written and the build is to start.
bool StartBuild(RescueForgeModel &page, const StartBuildHooks &hooks);
