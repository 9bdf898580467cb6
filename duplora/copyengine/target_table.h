// The partition table of a copy that keeps the source's partition style: the protective MBR
// and both GPT copies of a GPT target, or sector 0, the sectors before the first partition and
// the EBR chain of an MBR target, each built from the planned target records.
//
// The disk handles come from the records' DiskHandleRef field (set by the copy run on the
// first record of each list). Every function answers TRUE (1) only when everything it had to
// write was written; a FALSE answer means the target's table may be incomplete, and the copy
// run then reports the copy as one whose boot set-up failed.
#pragma once

#include <cstdint>

#include "duplora/diskmodel/logic_records.h"

// Writes the target's partition table after all partitions were copied: for a GPT source a
// protective MBR and both GPT copies (then the copy's BCD rewrite, when one is installed), for
// an MBR source sector 0, the sectors before the first partition and the EBR chain; then, unless
// in clone mode, tells the system that the target's table changed. FALSE when both lists name
// the same disk (nothing written: logged "CopyMBRTable error :
// 同一のディスク番号が指定されました。") or when a step failed.
int CopyMBRTable(LogicDRIVE *source, LogicDRIVE *target);

// Protective MBR and both GPT copies of the target from the partition records of targetList
// (records with a zero type or unique GUID or start 0 are skipped), names and attributes taken
// from the source's matching entries. The protective entry describes the target disk. FALSE
// when the target's geometry or the source's GPT cannot be read or a write fails.
int CopyGptTable(LogicDRIVE *source, LogicDRIVE *targetList);

// Sector 0 of an MBR target: the source's boot code, the target's disk signature (the source's
// in clone mode), the target's primary entries in the slots the source used, and the sectors
// between sector 0 and the first partition (at most 2047). FALSE when a read or write fails.
int CopyMbrSector(LogicDRIVE *source, LogicDRIVE *target);

// Rewrites the EBR of every logical drive of the target's extended container. TRUE when there is
// no container; FALSE when an EBR cannot be read or written.
int WriteEbrChain(LogicDRIVE *source, LogicDRIVE *target);

// The 16-byte primary entry of a record, with `heads` heads and the sectors per track of the
// record's disk (g_LogicDiskTable); the end address always reads cylinder 1023, sector 63.
void BuildMbrEntry(const LogicDRIVE &record, uint8_t entry[16], uint32_t heads);

// The two entries of one EBR: the logical drive (start relative to its EBR) and, when `next`
// is a logical drive, the link to the next EBR (relative to extendedStart).
void BuildEbrEntries(const LogicDRIVE &logical, const LogicDRIVE &next, uint64_t extendedStart,
                     uint8_t entries[32], uint32_t heads);

// Puts the first active primary target record (no logical drive, with a type byte) into entry 0
// of target sector 0, with the source disk's heads; a lettered one leaves sector 0 alone (TRUE).
// Not used by the copy run. FALSE when sector 0 cannot be read or written.
int WriteActiveMbrEntry(LogicDRIVE *source, LogicDRIVE *target);

// The rewrite of the copy's BCD stores after a same-style GPT table was written. The boot
// configuration code installs it; it decides itself whether a Windows was found, and answers
// FALSE when the rewrite failed. Without one, CopyMBRTable writes the table alone.
using TargetGptBcdRewrite = int (*)(LogicDRIVE *source, LogicDRIVE *targetList);
void SetTargetGptBcdRewrite(TargetGptBcdRewrite rewrite);
