// Opening, reading and replacing files that must be plain files: machine.json, answers.json,
// ini files, settings files.
//
// Anyone can leave a folder, a FIFO, a socket or a device node where such a file is expected.
// Reading a folder throws inside the standard streams, and opening a FIFO waits for a writer
// that may never come, so every program on the machine would hang. These functions look at
// what the name is before reading and never wait on a FIFO: anything but a regular file (or a
// symbolic link to one) is refused with an error that names the file and what it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/error.h"

namespace plat {

// open(2) of a regular file with the given flags (O_CLOEXEC and O_NOCTTY are added; O_CREAT
// may create it). Answers the descriptor, which the caller closes. Errors: kAccessDenied for
// anything but a regular file ("<path> is a folder, not a file"), else the errno's error
// (kFileNotFound when missing).
Result<int> open_regular_file(const std::filesystem::path &path, int flags, mode_t mode = 0644);

// The whole content of a regular file. Errors as open_regular_file, or the read's error.
Result<std::string> read_regular_file(const std::filesystem::path &path);

// Gives `path` the content `data` all at once: the bytes go to a temporary file in the same
// folder, which is synced and renamed over the name, so a process killed or a machine stopped
// at any point leaves the old file or the new one whole, never a part of either. The file keeps
// the old one's access bits (0644 for a new one). A temporary file of a run killed half way may
// stay beside it under a hidden name (".<name>.XXXXXX"). Errors: the errno's error of the step
// that failed; the old file is then as it was and the temporary file gone.
Status replace_regular_file(const std::filesystem::path &path, std::string_view data);

// Copies the regular file `from` over `to` as replace_regular_file writes: `to` holds its old
// content or all of `from`, never a part. Errors: those of reading `from` or of the replace.
Status copy_regular_file_replacing(const std::filesystem::path &from,
                                   const std::filesystem::path &to);

} // namespace plat
