// The partition tool's command line: the unattended letter assignment "/ASSIGN" with "/DISK="
// or "/ALL".
//
// The words after the program name, joined by blanks and upper-cased, are searched for the
// switches anywhere, so case and order do not matter. Without "/ASSIGN" the other two are
// ignored and the tool is interactive. "/DISK=" takes the text up to the next blank (the whole
// rest when it begins with a blank) as a signed decimal number: leading blanks skipped,
// reading stops at the first other character, no digit gives 0; nothing after it counts as
// absent. "/ALL" covers every disk, USB disks too, whatever "/DISK=" said.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SliceRemoverCommandLine {
  int assignMode = 0;  // 1 with "/ASSIGN"
  int allDisks = 0;    // 1 with "/ASSIGN" and "/ALL"
  int targetDisk = -1; // the "/DISK=" number; -1 when absent or with "/ALL"
};

SliceRemoverCommandLine ParseSliceRemoverCommandLine(std::string_view line);

// The same over the program's arguments, each taken whole: a switch is looked for inside each
// argument, and the "/DISK=" value is read from its own argument (cut at its first blank unless
// it begins with one); an argument that ends right after "/DISK=" takes the arguments after it
// as its value, as the blank-joined line did.
SliceRemoverCommandLine ParseSliceRemoverCommandLine(const std::vector<std::string> &args);
