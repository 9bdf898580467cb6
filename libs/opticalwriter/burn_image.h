// ISO 9660 + Joliet images of file lists (libisofs), and the image stream a burn writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/opticalwriter/image_stream.h"

namespace opticalwriter {

// The text after the last '/' (the whole path when it has none).
std::string FileNameOf(const std::string &path);
// A path's file name up to its first '.' ("report.final.txt" -> "report", "README" -> "").
std::string VolumeNameOf(const std::string &path);

// What building a burn's image stream left behind, for the recorder entry.
struct BurnImageBuild {
  bool ok = false;        // the build's answer
  int32_t lastResult = 0; // result of the last step that stored one
  bool textSet = false;   // a numbered text was set (then `text` holds it)
  std::string text;
  ImageStream stream; // empty when the build gave none
};

// The image stream a burn of `paths` writes. When the first path's extension (the text after
// its last '.') is "iso" in any case, that file as it is (an unreadable one gives ok with no
// stream and its open error as last result); otherwise an image of every regular file of the
// list in the root under its file name, volume name `label` or, when empty, the first path's
// VolumeNameOf. Folders and files that cannot be opened are skipped; a file that cannot be
// added sets text 22 and fails the build after the others were tried; a failed image build
// sets text 24 (or 23 when it gave no stream) and leaves ok with no stream.
BurnImageBuild BuildBurnImageStream(const std::vector<std::string> &paths, int32_t mediaType,
                                    const std::string &label);

// An image of `files` in the root, volume name VolumeNameOf(isoPath). False when a file cannot
// be added or the image cannot be built.
bool CreateIsoImageStream(const std::string &isoPath, const std::vector<std::string> &files,
                          ImageStream *stream);

} // namespace opticalwriter
