// Starting the copy wizard. The wizard's window class is not part of this build yet: until it
// is, the program says so and ends with a failure code rather than doing nothing.
#include "duplora/app/main/run_wizard.h"

#include "duplora/app/log.h"

namespace {
constexpr int kWizardMissing = 3;
}

int RunCopyWizard() {
  LogMessageBox("コピーウィザードはこのビルドにまだ含まれていません。\n"
                "コマンドライン (/COPY) または設定ファイルによるコピーを使用してください。",
                kMbIconError);
  return kWizardMissing;
}
