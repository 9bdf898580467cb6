/* FileKit export header: copies, folders, attributes, security, lists, hashes, ZIP and WIM
 * archives, file positions and the volume snapshot.
 *
 * Plain C (includable from C and C++). Every export runs on the caller's thread and blocks it
 * until done; the library starts no threads. Results are FK_BOOL (1 success, 0 failure)
 * unless an export says otherwise; Windows error codes are not returned unless said.
 *
 * Paths are UTF-8. A path is either a Windows path on a lettered volume of the machine
 * ("X:\dir\file"; '\' and '/' both separate, names inside the volume match without regard
 * to case, the volume is mounted on first use) or an absolute host path ("/srv/x"). Paths
 * that the library builds from a caller's path keep its form. Paths are never handed to a
 * shell.
 *
 * File attributes (read-only 0x1, hidden 0x2, system 0x4, directory 0x10, compressed 0x800,
 * encrypted 0x4000) are what the file system holds: on a mounted NTFS volume the NTFS
 * attributes (ntfs-3g's and ntfs3's "system.ntfs_attrib" extended attribute); on a FAT
 * volume mounted by the kernel the FAT attribute byte; elsewhere read-only is the owner's
 * write permission (set: all write bits cleared; cleared: the owner's write bit set),
 * hidden and system are kept in the extended attribute "user.duplora.attrib" (a 32-bit
 * little-endian attribute word; setting them fails where user extended attributes are not
 * supported), compressed and encrypted are the file system's compression and encryption
 * flags.
 *
 * Security descriptors are self-relative Windows descriptors. On a mounted NTFS volume they
 * are the file's own (ntfs-3g's "system.ntfs_acl"). Elsewhere the descriptor is made from
 * the POSIX owner, group and mode: owner S-1-22-1-<uid>, group S-1-22-2-<gid>, and a DACL of
 * three allow entries (owner, group, Everyone S-1-1-0) whose masks are FILE_GENERIC_READ,
 * FILE_GENERIC_WRITE and FILE_GENERIC_EXECUTE for the r, w and x bits; such a descriptor is
 * written back as chown and chmod. Changing security needs administrator rights (root).
 */
#ifndef FILEKIT_FILEKIT_H
#define FILEKIT_FILEKIT_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define FK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define FK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define FK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

typedef int FK_BOOL;

/* ---- attributes and security ---------------------------------------------------------- */

/* Each flag pointer is optional; a given one is set to 1 or 0. 0 when the path is missing. */
FK_EXPORT FK_BOOL GetFileProperty(const char *path, int *readOnly, int *compressed, int *hidden,
                                  int *system, int *encrypted);
/* The single-flag getters give 0 when their pointer is null. */
FK_EXPORT FK_BOOL GetReadOnlyFlag(const char *path, int *readOnly);
FK_EXPORT FK_BOOL GetHiddenFlag(const char *path, int *hidden);
FK_EXPORT FK_BOOL GetSystemFlag(const char *path, int *system);
FK_EXPORT FK_BOOL GetCompressNtfs(const char *path, int *compressed);
/* Set (on 1) or clear one attribute bit, keeping the others. */
FK_EXPORT FK_BOOL SetReadOnlyFlag(const char *path, int on);
FK_EXPORT FK_BOOL SetHiddenFlag(const char *path, int on);
FK_EXPORT FK_BOOL SetSystemFlag(const char *path, int on);
/* Compresses (1) or decompresses the file through the file system's compression flag. A
 * read-only file is made writable for the change and read-only again afterwards, also when
 * the change failed. */
FK_EXPORT FK_BOOL SetCompressNtfs(const char *path, int compress);
/* The file's self-relative security descriptor (owner, group, DACL, SACL) into a block from
 * malloc; the caller frees it with free(). Both pointers are required. */
FK_EXPORT FK_BOOL GetAccessInfo(const char *path, void **descriptor, uint32_t *length);
/* Sets owner, group and DACL (and the SACL where the file system keeps one) from a
 * self-relative descriptor. */
FK_EXPORT FK_BOOL SetAccessInfo(const char *path, const void *descriptor);
/* Copies the selected parts (each selector 1 or 0) of one file's security to another. 0 when
 * nothing is selected or the process lacks administrator rights. */
FK_EXPORT FK_BOOL CopySecurityInfo(const char *from, const char *to, int owner, int group, int dacl,
                                   int sacl);

/* ---- copying, folders, drive letters -------------------------------------------------- */

/* File-operation flags a caller may add (the platform's values): */
#define FK_FOF_MULTIDESTFILES 0x1
#define FK_FOF_SILENT 0x4
#define FK_FOF_NOCONFIRMATION 0x10
#define FK_FOF_NOCONFIRMMKDIR 0x200
#define FK_FOF_NOERRORUI 0x400

/* Answers of the overwrite question. */
#define FK_OVERWRITE_REPLACE 100
#define FK_OVERWRITE_SKIP 101
#define FK_OVERWRITE_CANCEL 102

/* Copies a file into the folder `to`, or the contents of a folder into `to`, replacing
 * existing files. The copy never shows windows here; `quiet` and the flags are accepted for
 * callers. `owner` is an opaque window reference, unused. */
FK_EXPORT FK_BOOL CopyFiles(const char *from, const char *to, int quiet, uint16_t extraFlags,
                            void *owner);
/* As CopyFiles, with the folder's name (keepFolderName) or its whole path without the drive
 * (keepFullPath) recreated under `to`. A file of at most promptLimit bytes copied without
 * quiet and without FK_FOF_NOCONFIRMATION asks before replacing an existing target (the
 * machine's question mechanism: yes replace, no skip, cancel cancel). *code: 0 done, -1
 * cancelled at the question, -2 empty path, -3 source missing, -4 no separator in the
 * source, 183 skipped, else a Windows error number of the failed copy. */
FK_EXPORT FK_BOOL CopyFilesEx(const char *from, const char *to, int quiet, uint16_t extraFlags,
                              int keepFolderName, int keepFullPath, uint64_t promptLimit, int *code,
                              void *owner);
/* Several sources (an array of `count` paths; null: code -1) in one copy. *code: -2 empty
 * list or target, -5 a source missing, -6 a source without a separator (both only when
 * nothing was copied), -7 nothing to copy, 0 done, else a Windows error number. */
FK_EXPORT FK_BOOL CopyFilesMultiEx(const char *const *sources, int count, const char *to, int quiet,
                                   uint16_t extraFlags, int keepFolderName, int keepFullPath,
                                   int *code, void *owner);

/* A progress bar: the copy sets its range to 0..100 and its position as bytes go. */
typedef struct FK_PROGRESS_CTRL {
  void *user;
  void (*SetRange)(void *user, int low, int high);
  void (*SetPos)(void *user, int pos);
} FK_PROGRESS_CTRL;

/* Copies a file into the folder `to`, or a folder tree into `to`, by its own walk. *cancel
 * (optional; may be set to 1 from another thread) stops the file copy that is running; a
 * stopped or failed copy leaves no file under its target name. extensionFilter (".log.txt";
 * empty or null takes all) limits the files copied. 1 when at least one file was copied and
 * every copy and folder creation of the tree succeeded, else 0. */
FK_EXPORT FK_BOOL CopyFilesNoneShell(const char *from, const char *to, int *cancel,
                                     const FK_PROGRESS_CTRL *progress, const char *extensionFilter);
/* Creates a folder and its missing parents; 1 also when it exists. 0 when the path has no
 * separator or a step fails. */
FK_EXPORT FK_BOOL CreateFolders(const char *path);
/* Deletes a folder tree (not to a recycle bin). 0 for a file or a missing path. */
FK_EXPORT FK_BOOL DeleteFolders(const char *path, int quiet, void *owner);
/* Moves a partition volume from one drive letter to another; the old letter is given back
 * when the new one cannot be given. */
FK_EXPORT FK_BOOL ChangeDriveLetter(char oldLetter, char newLetter);

/* ---- ZIP archives --------------------------------------------------------------------- */

/* Packs a file or folder into a ZIP archive (".zip" appended when missing); entries are added
 * to an existing archive. *result: 0 done, -1 source missing, -2 empty folder, -3 empty
 * archive path, -4 the archive cannot be created, -5 the empty archive cannot be written,
 * -6 unused, -7 the archive cannot be opened, -8 packing failed. */
FK_EXPORT FK_BOOL CompressToZip(const char *source, const char *zipPath, int quiet, int *result);
/* As CompressToZip; null or empty strings give 0 without touching *result. */
FK_EXPORT FK_BOOL CompressToZipT(const char *source, const char *zipPath, int quiet, int *result);
/* Unpacks every entry into toFolder (created when missing). An entry whose name would leave
 * the folder (absolute, or with a ".." component) makes the whole call fail. */
FK_EXPORT FK_BOOL ExtractFromZip(const char *zipPath, const char *toFolder, int quiet);

/* ---- folder walks and file lists ------------------------------------------------------ */

#pragma pack(push, 1)
/* One node of a singly linked list of paths. The caller owns the head node (zeroed; its path
 * is never used) and frees every node it receives with free(). */
typedef struct FILE_LIST_ITEM {
  char16_t path[260];          /* 0: NUL-terminated UTF-16 path */
  uint32_t flags;              /* 520: FolderDiffFlags of a comparison, else 0 */
  struct FILE_LIST_ITEM *next; /* 524: next node, null in the last */
} FILE_LIST_ITEM;
#pragma pack(pop)
FK_STATIC_ASSERT(sizeof(FILE_LIST_ITEM) == 532, "FILE_LIST_ITEM is 532 bytes");
FK_STATIC_ASSERT(offsetof(FILE_LIST_ITEM, next) == 524, "next follows flags");

/* Bits of a difference node's flags. */
#define FK_DIFF_ONLY_FIRST 0x1
#define FK_DIFF_ONLY_SECOND 0x2
#define FK_DIFF_FIRST_NEWER 0x10
#define FK_DIFF_FIRST_OLDER 0x20
#define FK_DIFF_LENGTH 0x100
#define FK_DIFF_DIGEST 0x1000

/* A date and time in UTC; a value that is no calendar time is "invalid". */
typedef struct FK_DATETIME {
  int32_t year, month, day, hour, minute, second;
} FK_DATETIME;

/* The rows of a list control. */
typedef struct FK_LIST_CTRL {
  void *user;
  int (*GetItemCount)(void *user);
  int (*InsertItem)(void *user, int row, const char *text);
  void (*SetItemText)(void *user, int row, int column, const char *text);
} FK_LIST_CTRL;

/* Counts files and folders beneath a folder (counters only added to), totals the file sizes
 * and appends their paths to the list after `tail` (folders end with a separator). Every
 * pointer is optional. With a filter only matching files are counted and listed. Paths that
 * do not fit 260 UTF-16 units are counted but not listed. Symbolic links to folders are not
 * followed. */
FK_EXPORT void GetFileCountInFolder(const char *folder, uint64_t *files, uint64_t *folders,
                                    uint64_t *bytes, FILE_LIST_ITEM *tail,
                                    const char *extensionFilter, int *cancel);
/* dateMode: 0 none, 1 from..to, 2 from on, 3 up to `to`; sizeMode: 0 none, 1 same KiB,
 * 2 at least, 3 at most. Rows: path, "YYYY/MM/DD hh:mm" and size ("%llu バイト" / "%llu KB"). */
FK_EXPORT void GetFileCountInFolderEx(const char *folder, uint64_t *files, uint64_t *folders,
                                      uint64_t *bytes, FILE_LIST_ITEM *tail,
                                      const char *extensionFilter, int *cancel, FK_DATETIME from,
                                      FK_DATETIME to, int dateMode, uint64_t size, int sizeMode,
                                      const FK_LIST_CTRL *list);
/* 1 when the folder holds any entry, else 0. */
FK_EXPORT int IsFileExistsInFolder(const char *folder);
/* 1 file, 2 folder, -1 neither or missing. */
FK_EXPORT int GetPathIsFileOrFolder(const char *path);

/* ---- hashing and comparison ----------------------------------------------------------- */

#define FK_CALG_MD5 0x8003u

/* The 16-byte digest of a file; only MD5 (FK_CALG_MD5) fits and is offered. */
FK_EXPORT FK_BOOL GetFileHash(const char *path, uint8_t digest[16], uint32_t algorithm);
/* 0 equal, 1 different, -1 a file cannot be hashed. */
FK_EXPORT int CompareFileHash(const char *first, const char *second, uint32_t algorithm);
/* Appends one node per difference (relative path, FK_DIFF_ bits) after `tail`. */
FK_EXPORT void CompareFolder(const char *first, const char *second, FILE_LIST_ITEM *tail,
                             int bothWays, int digests);

/* ---- file information ----------------------------------------------------------------- */

/* A receiver of strings. */
typedef struct FK_STRING_SINK {
  void *user;
  void (*Add)(void *user, const char *text);
} FK_STRING_SINK;

/* Length of the first file the path (wildcards * and ? allowed in its last part) names. */
FK_EXPORT FK_BOOL GetFileLength(const char *path, uint64_t *length);
/* Creation, last-write and last-access times in seconds since 1970 (UTC); each optional.
 * Creation is the file system's birth time, the last status change where it keeps none. */
FK_EXPORT FK_BOOL GetFileDate(const char *path, int64_t *created, int64_t *written,
                              int64_t *accessed);
/* -1 cannot be read, 0 one name, else the number of names; the names (paths on the file's
 * volume without drive, starting with a separator) go to `names` when given. */
FK_EXPORT int GetFileIsHardlink(const char *path, const FK_STRING_SINK *names);
/* A Windows shortcut (.lnk) file's target with environment strings expanded, a blank and its
 * arguments, into `target` (targetBytes bytes, cut at a whole character). 1 when the
 * shortcut was read. */
FK_EXPORT FK_BOOL GetShortCutTargetPath(const char *shortcut, char *target, size_t targetBytes);

/* ---- volume-wide lists and file positions --------------------------------------------- */

/* One run of a file on its disk, in sectors from the disk start. */
typedef struct SectorExtent {
  uint64_t first;
  uint64_t count;
} SectorExtent;

typedef struct FK_EXTENT_SINK {
  void *user;
  void (*Add)(void *user, const SectorExtent *extent);
} FK_EXTENT_SINK;

/* Every file and folder of the NTFS volume of the drive's letter ("X:\name"), from its
 * master file table, in record order. Nothing for other file systems. */
FK_EXPORT void GetFileListFromMFT(const char *drive, const FK_STRING_SINK *paths);
/* Counts and sizes the whole NTFS volume of the drive's letter the same way. */
FK_EXPORT void GetFileCountInFolderFromMFT(const char *drive, uint64_t *files, uint64_t *folders,
                                           uint64_t *bytes, FILE_LIST_ITEM *tail,
                                           const char *unused);
/* Where a file's data lies on its disk (NTFS and FAT32 volumes); runs stop at the first hole.
 * Always 0; a first sector of 0 means nothing was found. */
FK_EXPORT int GetFileSectorPos(const char *path, const FK_EXTENT_SINK *extents,
                               uint64_t *firstSector, uint64_t *lastDataSector,
                               uint64_t *lastSector);

/* ---- volume snapshot ------------------------------------------------------------------ */

typedef struct FK_GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} FK_GUID;
FK_STATIC_ASSERT(sizeof(FK_GUID) == 16, "FK_GUID is 16 bytes");

/* Takes a snapshot of a volume ("C:\"). snapshotDevice (optional) receives the snapshot's
 * device path (at most deviceBytes bytes). 1 ready, 0 failure. */
FK_EXPORT int InitializeVssBackUp(const char *volume, int backupType, char *snapshotDevice,
                                  size_t deviceBytes, FK_GUID *snapshotId);
/* A read-only file descriptor of a file as the snapshot holds it; -1 when none. The caller
 * closes it. */
FK_EXPORT int VssOpenFile(const char *path);
FK_EXPORT void CloseVssBackUp(void);

/* ---- WIM images ----------------------------------------------------------------------- */

/* Compression types: 0 none, 1 XPRESS, 2 LZX, 3 LZMS. */
#define FK_WIM_COMPRESS_NONE 0u
#define FK_WIM_COMPRESS_XPRESS 1u
#define FK_WIM_COMPRESS_LZX 2u
#define FK_WIM_COMPRESS_LZMS 3u

/* A window whose text shows the file being worked on. */
typedef struct FK_TEXT_WINDOW {
  void *user;
  void (*SetWindowText)(void *user, const char *text);
} FK_TEXT_WINDOW;

/* Captures a folder as a new image of the WIM file (created when missing). */
FK_EXPORT int CompressToWim(const char *wimFile, const char *source, const char *tempFolder,
                            uint32_t compression, int *percent, const FK_TEXT_WINDOW *text);
/* Applies image `index` (1-based) to a folder. 1 done, 0 failure. */
FK_EXPORT int ExtractFromWim(const char *wimFile, const char *target, const char *tempFolder,
                             int index, int *percent, const FK_TEXT_WINDOW *text);
/* Mounts image `index` for reading and writing at a folder through FUSE (wimlib); the mount
 * is served by a process of its own. tempFolder (optional) holds changed files meanwhile.
 * 1 mounted, 0 when that cannot be done here. */
FK_EXPORT int MountWim(const char *wimFile, const char *mountFolder, const char *tempFolder,
                       int index);
/* Unmounts it; with commit nonzero the changes are written into the WIM file as the image. */
FK_EXPORT int UnMountWim(const char *wimFile, const char *mountFolder, int index, int commit);

#ifdef __cplusplus
} /* extern "C" */

/* An empty class kept for callers that name it. */
class FK_EXPORT CFileKit {
public:
  CFileKit();
  CFileKit &operator=(const CFileKit &other);
  CFileKit &operator=(CFileKit &&other);
};
#endif

#endif /* FILEKIT_FILEKIT_H */
