// The process-wide copy options (CCopyOptions) and the copy choices that the wizard's pages set
// before a copy starts. Plain values of the user-interface thread, written only before the copy
// runs.
#pragma once

#include <cstdint>

// How the target's layout is planned.
enum CopyMode : int32_t {
  kCopyModeSameSize = 0, // the source's partition sizes
  kCopyModeResize = 1,   // resized to the target
  kCopyModeCustom = 2,   // the user's own layout
  kCopyModeAdd = 3,      // source partitions added to a GPT target
  kCopyModeNone = 4,     // none chosen yet
};

class CCopyOptions {
public:
  int32_t m_SourceDisk = -1;          // -1: none chosen
  int32_t m_TargetDisk = -1;          // -1: none chosen
  int32_t m_CopyMode = kCopyModeNone; // CopyMode
  // Set by the layout page when an added system drive is to be made bootable: the add copy then
  // updates the EFI boot settings of the target.
  uint8_t m_EfiBootUpdate = 0;

  int IsEfiBootUpdate() const { return m_EfiBootUpdate != 0 ? 1 : 0; }
};

// The process's copy options, made on first use.
CCopyOptions *GetCopyOptions();

// 1: the layout page builds its layout anew at its next activation (the copy mode or its
// options were chosen again).
inline int32_t g_RebuildTargetLayout = 1;
// 1: the layout had to be shrunk to fit the target although the copy mode keeps sizes.
inline int32_t g_ResizeForced = 0;
// 1: the copy makes an EFI system partition for the source's Windows (a GPT target).
inline int32_t g_CreateEfiSystemPartition = 0;
// 0 when the source's Windows cannot start from a GPT disk.
inline int32_t g_SourceWindowsBootsFromGpt = 1;
