// The process-wide copy options.
#include "duplora/copyrun/copy_options.h"

CCopyOptions *GetCopyOptions() {
  static CCopyOptions options;
  return &options;
}
