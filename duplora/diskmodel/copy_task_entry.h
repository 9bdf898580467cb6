// The add copy's task record (CopyTaskEntry): one step of the task list that creates, deletes,
// clears or copies a partition of a GPT target. Stored byte for byte in the boot-time copy
// file, so its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

// Operation codes of a CopyTaskEntry.
enum CopyTaskOperation : uint8_t {
  kTaskCreateReserved = 1, // create the Microsoft reserved partition
  kTaskDelete = 2,         // delete a target partition
  kTaskFormatReserved = 3, // clear the Microsoft reserved partition
  kTaskCopy = 5,           // copy one source partition into the target
  kTaskEraseDisk = 10,     // erase the target disk
};

// MBR type byte that marks the Microsoft reserved partition the task list creates.
inline constexpr uint8_t kTaskReservedType = 0xF1;

#pragma pack(push, 1)
struct CopyTaskEntry {
  uint8_t Operation;          // 0: CopyTaskOperation
  uint8_t Reserved1;          // 1
  uint16_t HasSavedGptEntry;  // 2: 1 when the source GPT entry is copied along
  uint8_t Reserved4[4];       // 4
  uint64_t SourceStart;       // 8: copy: source start; delete: start of the partition
  uint64_t SourceLength;      // 16: copy: source length; delete: its length
  uint64_t Start;             // 24: start sector of the new target partition
  uint64_t Length;            // 32: its length in sectors
  uint8_t Reserved40[4];      // 40
  uint8_t TypeCode;           // 44: MBR type byte; 0xF1 the reserved partition
  uint8_t Reserved45[67];     // 45
  char DriveLetter;           // 112: 0 when none
  uint8_t Reserved113[135];   // 113
  int32_t SourceId;           // 248: 1-based id of the source record; -1 in an empty entry
  uint8_t Reserved252[76];    // 252
  uint8_t SavedGptEntry[128]; // 328: the source's 128-byte GPT entry
  uint8_t Reserved456[1592];  // 456
};
#pragma pack(pop)

static_assert(sizeof(CopyTaskEntry) == 2048, "CopyTaskEntry is 2048 bytes");
static_assert(offsetof(CopyTaskEntry, HasSavedGptEntry) == 2);
static_assert(offsetof(CopyTaskEntry, SourceStart) == 8);
static_assert(offsetof(CopyTaskEntry, Start) == 24);
static_assert(offsetof(CopyTaskEntry, Length) == 32);
static_assert(offsetof(CopyTaskEntry, TypeCode) == 44);
static_assert(offsetof(CopyTaskEntry, DriveLetter) == 112);
static_assert(offsetof(CopyTaskEntry, SourceId) == 248);
static_assert(offsetof(CopyTaskEntry, SavedGptEntry) == 328);

// The add-copy task list: built by the layout page, run by the task run, carried by the
// boot-time copy file. Plain variables of the user-interface thread.
inline constexpr int kMaxCopyTasks = 50;
inline CopyTaskEntry g_CopyTaskList[kMaxCopyTasks]{};
inline int32_t g_CopyTaskCount = 0;
