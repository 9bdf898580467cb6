// Opening and reading files that must be plain files: machine.json, answers.json, ini files.
//
// Anyone can leave a folder, a FIFO, a socket or a device node where such a file is expected.
// Reading a folder throws inside the standard streams, and opening a FIFO waits for a writer
// that may never come, so every program on the machine would hang. These functions look at
// what the name is before reading and never wait on a FIFO: anything but a regular file (or a
// symbolic link to one) is refused with an error that names the file and what it is.
#pragma once

#include <filesystem>
#include <string>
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

} // namespace plat
