// The outside disk filter driver RawGate among the disk class's upper filters, and the request
// that tells it a disk: the one implementation the main program and the clone tool share.
//
// "UpperFilters" of the disk class key is a REG_MULTI_SZ list; an entry is found by the byte
// offset at which it starts in the value's data, looking only at entries that start within the
// first 240 bytes of a value of at most 256 bytes, names compared without regard to case (a
// longer value counts as unreadable, as with Windows' fixed read buffer). RawGate is
// in its place when "rawgate" is the entry right after "PartMgr", 16 bytes ("PartMgr" and its
// terminator) after it. Nothing here shows a message or logs.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/registry.h"

// CTL_CODE(FILE_DEVICE_DISK, 0xA10, METHOD_BUFFERED, FILE_ANY_ACCESS); input: a 2-byte
// little-endian 1; no output.
inline constexpr uint32_t IOCTL_ENABLE_RAWGATE = 0x72840;

// Byte offset of the entry `name` in "UpperFilters", the key opened with `access`; -1 when the
// key or the value cannot be read or no entry of that name starts in the searched bytes.
int FindUpperFilterEntry(std::u16string_view name,
                         plat::registry::Access access = plat::registry::Access::Read);

// The offsets of "PartMgr" and of "rawgate"; -1 as above.
int FindPartMgrFilter();
int FindRawGateFilter();

// Rewrites "UpperFilters" without any "rawgate" entry. TRUE when the value was written.
int RemoveRawGateFilter();
// Rewrites "UpperFilters" with "rawgate" right after the "PartMgr" entry. TRUE when the value
// was written; FALSE (nothing written) when the list has no "PartMgr" entry.
int InsertRawGateFilter();

// Sends IOCTL_ENABLE_RAWGATE to disk (disk & 0xFF) opened for reading and writing. TRUE when the
// request was accepted.
int NotifyRawGate(int disk);
