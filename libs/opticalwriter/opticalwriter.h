// OpticalWriter: the suite's optical disc library (recorders, burning, erasing, ISO images).
//
// Plain C exports over libburn (recorders, writing, erasing) and libisofs (ISO 9660 + Joliet
// images). On a test machine (DUPLORA_MACHINE) the recorders are exactly the "recorders" of
// its machine.json, each a file-backed "stdio:" pseudo-drive whose image file is the disc;
// on the host they are the optical drives libburn finds.
//
// Conventions shared by every export:
//  - BOOL-like answers: 1 success, 0 failure. A failing export leaves a 32-bit result code in
//    the last error (Imapi_GetErrorCode) and, where a numbered text applies, that text in
//    Imapi_GetErrorMessage, e.g. "デバイスの準備ができませんでした(21) - Error:0xc0aa0209".
//  - Drive letters are 16-bit characters compared exactly (case-sensitive): 'D' finds the
//    recorder mounted as D:\, 'd' does not. A letter that names no recorder answers 0 and
//    leaves the last error as it was.
//  - Text outputs are UTF-8. The caller gives a buffer and its capacity in bytes; the text
//    and its terminating zero are copied and *length receives the text's length in bytes
//    (without the zero). A buffer too small for text and zero receives an empty text, *length
//    the length it would need, and the export answers 0. length may be null.
//  - Paths are UTF-8 file-system paths; a file name is the text after the last '/'.
//  - Callers use the library from one thread at a time, except that a burn or an erase may run
//    on a worker thread while another thread calls Imapi_CancelBurn or the query exports. The
//    progress callbacks run on the thread that runs the burn or erase, with no lock held, so a
//    callback may call any export.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#define OPTICALWRITER_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Result codes this library produces itself (HRESULT form, optical facility 0xAA). Codes of
// the image library (libisofs, negative values of the form 0xE8......) are passed on as they
// are; a file that cannot be opened gives 0x80070000 | its Windows error number.
#define OPTICAL_S_OK ((int32_t)0x00000000)
#define OPTICAL_E_FAIL ((int32_t)0x80004005u)
#define OPTICAL_E_OUTOFMEMORY ((int32_t)0x8007000Eu)
#define OPTICAL_E_INVALIDARG ((int32_t)0x80070057u)
#define OPTICAL_E_CANCELLED ((int32_t)0xC0AA0002u)
// The medium is there but its state is not one the blank query can classify; the blank query
// counts it as success with "not blank".
#define OPTICAL_E_BLANK_UNDETERMINED ((int32_t)0xC0AA0007u)
#define OPTICAL_E_NO_MEDIUM ((int32_t)0xC0AA0202u)
#define OPTICAL_E_MEDIUM_INCOMPATIBLE ((int32_t)0xC0AA0203u)
#define OPTICAL_E_RECORDER_NOT_READY ((int32_t)0xC0AA0205u)
#define OPTICAL_E_WRITE_PROTECTED ((int32_t)0xC0AA0209u)
#define OPTICAL_E_WRITE_NOT_IN_PROGRESS ((int32_t)0xC0AA0401u)
#define OPTICAL_E_MEDIUM_NOT_WRITABLE ((int32_t)0xC0AA0405u)
#define OPTICAL_E_WRITE_FAILED ((int32_t)0xC0AA0410u)
#define OPTICAL_E_ERASE_FAILED ((int32_t)0xC0AA0910u)

// Physical media type codes (Imapi_GetAllSupperType, burns): 1 CD-ROM or CD-R/RW, 2 CD-R,
// 3 CD-RW, 4 DVD ROM, 5 DVD-RAM, 6 DVD+R, 7 DVD+RW, 8 DVD+R DL, 9 DVD-R, 10 DVD-RW,
// 11 DVD-R DL, 12 random-access writes, 13 DVD+RW DL, 14 HD DVD-ROM, 15 HD DVD-R,
// 16 HD DVD-RAM, 17 BD-ROM, 18 BD-R, 19 BD-RE; 0 unknown. Rewritable: 3, 7, 10, 13, 19.
// A writable test-machine recorder holds a DVD-RW (10), a read-only one a DVD ROM (4).

// Write progress, as the recorder reports it. All ten values are 0 unless the action is 4
// (writing data) or 5 (finalising): both fill the three times, 4 also the rest.
// lastWrittenLba - startLba is the number of sectors written so far (sectorCount at the end);
// lastReadLba - startLba the number read from the image. Buffer values are bytes.
typedef struct BurnStatusInfo {
  int32_t elapsedTime;       // seconds
  int32_t remainingTime;     // seconds
  int32_t expectedTime;      // seconds, expected total
  int32_t startLba;          // first sector of the write
  int32_t sectorCount;       // sectors of the write
  int32_t lastReadLba;       // last sector read from the image
  int32_t lastWrittenLba;    // last sector written to the medium
  int32_t totalSystemBuffer; // recorder buffer size
  int32_t usedSystemBuffer;
  int32_t freeSystemBuffer;
} BurnStatusInfo;

// Write actions passed to a BurnStatusCallback.
#define BURN_ACTION_VALIDATING_MEDIA 0
#define BURN_ACTION_FORMATTING_MEDIA 1
#define BURN_ACTION_INITIALIZING_HARDWARE 2
#define BURN_ACTION_CALIBRATING_POWER 3
#define BURN_ACTION_WRITING_DATA 4
#define BURN_ACTION_FINALIZATION 5
#define BURN_ACTION_COMPLETED 6
#define BURN_ACTION_VERIFYING 7

// (action, progress). Called on the burning thread for every progress report.
typedef void (*BurnStatusCallback)(int action, BurnStatusInfo info);
// (elapsed seconds, expected total seconds) of the running erase; the last report of an erase
// that succeeded has elapsed == expected total, and expected total is never below 1.
typedef void (*EraseStatusCallback)(int32_t elapsed, int32_t expectedTotal);

// An image stream as Imapi_CreateIsoFileStream hands it out: libburn's / libisofs' data
// source. Read it 2048 bytes per call with its read_xt member (version >= 1) or read (a
// larger request that reaches past the end is answered with "end"), burn it as a libburn track
// source, and release it with libburn's burn_source_free; call its cancel member first when
// it was not read to its end. (A C++ caller that includes libburn.h names the same record
// burn::burn_source.)
struct burn_source;

// --- Recorders and queries ---

// Starts the library and lists the recorders: 1 when they could be listed, else 0 with the
// last error set (e.g. text 27 when the machine has no recorder). Empties the volume label.
// Reads the machine's description again, so recorders changed since the last call are seen.
OPTICALWRITER_API int Imapi_Init(void);
// Ends the caller's use; the recorder table stays as it is.
OPTICALWRITER_API void Imapi_unInit(void);
// Number of recorders the machine lists, including those whose set-up failed. 0 with
// *count = -1 before Imapi_Init or when the list cannot be read.
OPTICALWRITER_API int Imapi_GetDeviceCount(int *count);
// "<product> (<mount points>)" of recorder `index`, e.g. "DVDRW X1 (E:)". 0 for an index
// without recorder and when the product id is empty (only the last error code changes).
OPTICALWRITER_API int Imapi_GetDeviceName(int index, char *buffer, unsigned bufferBytes,
                                          int *length);
// Names of the media types the recorder writes, joined by ", ".
OPTICALWRITER_API int Imapi_GetAllSupperType(char16_t driveLetter, char *buffer,
                                             unsigned bufferBytes, int *length);
// Capacity of the medium in bytes (UINT64_MAX where it cannot be read) and its blank flag;
// each output may be null. 0 only when the blank flag was asked for and cannot be read.
OPTICALWRITER_API int Imapi_GetDiskInfo(char16_t driveLetter, uint64_t *freeBytes,
                                        uint64_t *totalBytes, int *blank);
// Whether the medium is blank; 0 when its state cannot be read (no medium: text 14).
OPTICALWRITER_API int Imapi_GetMediaIsBlank(char16_t driveLetter, int *blank);
// *writable = 1 for a blank medium or a rewritable one (blank or not), else 0.
OPTICALWRITER_API int Imapi_GetIsWritable(char16_t driveLetter, int *writable);
// The last error's code and text (the text export answers 0 when the text is empty).
OPTICALWRITER_API int Imapi_GetErrorCode(void);
OPTICALWRITER_API int Imapi_GetErrorMessage(char *buffer, unsigned bufferBytes, int *length);
// The volume label that burns give their image (empty: taken from the first path's name).
OPTICALWRITER_API int Imapi_GetVolumeLabel(char *buffer, unsigned bufferBytes, int *length);
OPTICALWRITER_API void Imapi_SetVolumeLabel(const char *label);

// --- Burning ---

// Registers the one write-progress callback (null removes it). Set it before a burn starts.
OPTICALWRITER_API void Imapi_BurnStatusCallBack(BurnStatusCallback fn);
// Writes paths[0..count-1] and closes the disc. When the first path ends in ".iso" (any case)
// that file is written unchanged and the rest ignored; otherwise an ISO 9660 + Joliet image
// of the listed files (all in its root, folders and unreadable paths skipped) is written.
// 1 when the write completed; else 0 with the last error set (text 16 for a failed write,
// 22 to 24 for an image that cannot be built).
OPTICALWRITER_API int Imapi_BurnEx(char16_t driveLetter, const char *const *paths, int count);
// Imapi_BurnEx with the one path.
OPTICALWRITER_API int Imapi_Burn(char16_t driveLetter, const char *path);
// Asks a running burn on that recorder to stop (it then fails with OPTICAL_E_CANCELLED and
// text 16). 0 with the code and an empty text when no burn is running there.
OPTICALWRITER_API int Imapi_CancelBurn(char16_t driveLetter);

// --- Erasing and the tray ---

// Registers the one erase-progress callback (null removes it).
OPTICALWRITER_API void Imapi_EraseStatusCallBack(EraseStatusCallback fn);
// Erases the medium (nonzero fullErase: every sector, else quickly) and then ejects it.
// 0 with text 21 when the erase fails; the medium then stays in.
OPTICALWRITER_API int Imapi_DiscBlanker(char16_t driveLetter, int fullErase);
// Nonzero open ejects (opens the tray), 0 closes it. Failure sets only the code.
OPTICALWRITER_API int Imapi_MoveMedium(char16_t driveLetter, int open);

// --- Reading a disc back ---

// The path of the file that holds the recorder's disc, for the caller to open read-only and
// compare what was written: the drive's device node on the host (e.g. "/dev/sr0"), the image
// file of a test machine's recorder. The library never opens it; it is the caller's to open
// for reading only. 0 when the recorder has no medium (test machines; a host drive without
// one fails the caller's open instead); failure sets only the code.
OPTICALWRITER_API int Imapi_GetDevicePath(char16_t driveLetter, char *buffer, unsigned bufferBytes,
                                          int *length);

// --- ISO images without a recorder ---

// Builds an ISO 9660 + Joliet image of files[0..count-1] (all in the root) whose volume name
// is isoPath's file name up to its first '.'; *imageStream receives the image as a stream
// (see struct burn_source above). mediaType is accepted for compatibility; the image has no
// size limit. 1 on success; 0 when a file cannot be added (e.g. two files of one name) or the
// image cannot be built. Sets no last error.
OPTICALWRITER_API int Imapi_CreateIsoFileStream(const char *isoPath, const char *const *files,
                                                int count, int mediaType,
                                                struct burn_source **imageStream);
// Appends filePath to the ISO 9660 image file isoPath in place: its content at the old end of
// the volume, a directory record (upper-cased name, no version) after the last record of the
// root directory. The image is checked before anything is written; an image that is not a
// plain ISO 9660 volume, a root directory without room for the record in its last sector,
// a name of more than 222 bytes or already present, and a file of 4 GiB or more are refused.
// Clears the image file's read-only state first (owner write permission). 1 on success,
// else 0; the last error is not changed.
OPTICALWRITER_API int Imapi_IncludeFile(const char *isoPath, const char *filePath);

#ifdef __cplusplus
}
#endif
