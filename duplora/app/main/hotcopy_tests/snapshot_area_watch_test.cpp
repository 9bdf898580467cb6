// The Windows build's progress window watches the snapshot's difference area during a real hot
// copy: the copy run tells the window which drive it protects, the window reads the area's fill
// on its timer, and at 80 % it stops the copy as "temporary file full" while the running
// system's writes go on reaching the source.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drivers/shadowblk/shadowblk.h"
#include "duplora/app/main/hotcopy_tests/hot_copy_rig.h"
#include "duplora/app/ui/progress_dlg.h"
#include "duplora/app/ui/window_shots.h"
#include "duplora/base/option_settings.h"
#include "duplora/diskmodel/copy_progress.h"
#include "duplora/diskmodel/protect_queries.h"

namespace {

using namespace hotcopy;

class SnapshotAreaWatch : public HotCopyRig {
protected:
  SnapshotAreaWatch() : HotCopyRig(shadowblk::kServiceName, "the difference area") {}
  static void SetUpTestSuite() { fixture::start_offscreen_ui(); }
};

// The writer's first pass saves 1.5 MiB into a 2 MiB area: under the filter's own limit, past
// the window's. The copy of C: waits (bounded) until the window has stopped it, so the stop
// certainly falls inside the copy.
TEST_F(SnapshotAreaWatch, TheWindowStopsTheCopyWhenTheAreaIsEightyPercentFull) {
  ASSERT_NO_FATAL_FAILURE(StartMachine("snaphotcopy_area_watch"));
  GetSettings()->EwfProtection = 0;
  ASSERT_NO_FATAL_FAILURE(PlanCopy(2));

  CCProgressDlg window;
  RunWithWriter([] { return IsDriveProtected('C') != 0; }, &window,
                [] {
                  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                  while (g_CopyErrorCode.load() != 1 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                });
  ExpectWriterInsideCopy("the snapshot");
  EXPECT_EQ(window.ProtectedLetter(), 'C') << "the run never named the protected drive";
  const CopyRunResult &result = window.RunResult();
  ExpectNotCopied(result);
  EXPECT_EQ(result.errorCode, 1u) << m().LogText();
  EXPECT_GE(m().CountLog("一時ファイルの空き容量がなくなったためコピーを中止します。"), 1)
      << m().LogText();
  EXPECT_EQ(writer().failed(), 0) << "a snapshot never refuses the system's writes";
  EXPECT_EQ(IsDriveProtected('C'), 0) << "the snapshot outlived the copy";
  ExpectSourceHoldsWrites();
}

} // namespace
