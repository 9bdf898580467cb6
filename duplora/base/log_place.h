// Where the daily log may lie: never on a volume of a disk the copy reads or writes.
//
// A log line written onto the source changes the disk being copied, and one written onto the
// target lands in the copy half-written. Before each line the log asks which disks the copy
// uses (the query below, installed by the copy's plan) and, when its folder lies on a volume
// of one of them, writes to the machine's own place instead: on a test or Windows PE machine
// the program's own folder, on the host its log folder (/var/log/duplora).
#pragma once

#include <string>
#include <utility>

// The copy's source and target disk numbers (-1: none chosen yet).
using CopyDiskQuery = std::pair<int, int> (*)();
void SetCopyDiskQuery(CopyDiskQuery query);

// The folder the log falls back to when no system drive holds it or its folder lies on a copy
// disk: the program's own folder, or on the host its log folder followed by "/Duplora".
std::string OffDiskLogFolder();

// `folder` joined with `name` by the path rules of the folder's form: "/" for a host path,
// "\" for a Windows one.
std::string JoinLogFolder(const std::string &folder, const std::string &name);

// The folder the next line goes to: g_LogFolder (the program's folder while it is empty), or
// OffDiskLogFolder() when that lies on a volume of the copy's disks.
std::string EffectiveLogFolder();

// Whether `path` lies on a volume of disk `source` or `target` (-1: none): a Windows path by its
// drive letter or volume GUID path. A host path lies on neither (the copy's disks are never
// mounted for the host's use), nor does a letter no volume has.
bool PathOnDisks(const std::string &path, int source, int target);

// Lines written between these two calls are kept in memory and written, with their own times,
// once the log's place is known: a program that learns its copy's disks only from its command
// line holds its start-up lines until it has read it, so none lands on a volume of those disks.
// The log's folder is made at the release, not before.
void HoldLogLines();
void ReleaseLogLines();
bool LogLinesHeld();
