// The partition tool's command line: the unattended letter assignment "/ASSIGN" with "/DISK="
// or "/ALL".
//
// Each argument is taken whole: "/ASSIGN" and "/ALL" are arguments equal to their word in any
// case, with "/", "-" or no prefix (a longer word or a path that contains them does not count),
// in any order. Without "/ASSIGN" the other two are ignored and the tool is interactive.
// "/DISK=" begins its argument and takes the text after it up to the next blank (the whole rest
// when it begins with a blank) as a signed decimal number: leading blanks skipped, reading
// stops at the first other character, no digit gives 0; nothing after it counts as absent.
// "/ALL" covers every disk, USB disks too, whatever "/DISK=" said.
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

// The same over the program's arguments (the line above is split at its blanks into them):
// the "/DISK=" value is read from its own argument (cut at its first blank unless it begins with
// one); an argument that ends right after "/DISK=" takes the arguments after it as its value.
SliceRemoverCommandLine ParseSliceRemoverCommandLine(const std::vector<std::string> &args);
