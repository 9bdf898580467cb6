// DiskPart script text to commands: one command a line, words in any case, "key=value" or
// "key value" forms, "rem" comments, "noerr" on any command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace diskpart {

enum class Verb {
  SelectDisk,
  SelectPartition,
  SelectVolume,
  Assign,
  Remove,
  Extend,
  Clean,
  GptAttributes,
  ListPartition,
  DeletePartition,
  DeleteVolume,
  Active,
  Format,
  Exit,
};

struct Command {
  Verb verb = Verb::Exit;
  int line = 0;                     // 1-based line of the script
  std::string text;                 // the line as written, for messages
  int number = 0;                   // select disk / select partition
  char letter = 0;                  // select volume, assign letter=, remove letter= (upper case)
  std::optional<uint64_t> size_mib; // extend size=
  uint64_t attributes = 0;          // gpt attributes=
  bool forced = false;              // "override" of delete partition and format
  bool noerr = false;               // an error of this command does not end the script
};

// Parses a whole script. Lines after "exit" are not read, as DiskPart stops there. A line
// that is not a command this program knows fails the whole script: kInvalidParameter with
// the line number and the line in `what`.
plat::Result<std::vector<Command>> parse_script(std::string_view text);

// The text of a script file as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16LE (with its
// mark) is converted; other bytes are taken as they are (the commands are ASCII).
std::string script_text(std::string_view bytes);

} // namespace diskpart
