// An NTFS fixture volume whose $MFT is so fragmented that ntfs-3g moved its run list into
// extension records behind an $ATTRIBUTE_LIST, with files whose records lie in those extents.
#pragma once

#include "testing/gtest_helpers.h"
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Gives the built volume to `var`, or skips the test when a facility is missing (fails it when
// the build itself fails).
#define NEED_MFT_ATTRLIST(var)                                                                     \
  const voltest::MftAttrListVolume *var = nullptr;                                                 \
  do {                                                                                             \
    bool skip_ = false;                                                                            \
    std::string why_ = voltest::mft_attrlist_volume(&var, &skip_);                                 \
    DUPLORA_NEED(why_.empty(), why_, skip_);                                                       \
  } while (0)

namespace voltest {

// One extent of $MFT's unnamed $DATA as ntfsinfo lists it in record 0's attribute list.
struct MftDataExtent {
  uint64_t first_vcn;
  uint64_t record; // the MFT record that holds the extent
};

struct MftAttrListVolume {
  std::filesystem::path image;
  uint32_t cluster_size = 0;
  uint32_t record_size = 0;
  uint64_t size = 0;
  // Volume path with '/' separators -> the bytes the file holds: the newest files given
  // data and a few early one-cluster files (the many other files of "fill" are not here).
  std::map<std::string, std::string> files;
  // In VCN order; the first is record 0's own extent.
  std::vector<MftDataExtent> extents;
  // Records from this number on are described by an extension record, not by record 0.
  uint64_t first_late_record = 0;
};

// Builds the volume once per process: mkntfs, then through ntfs-3g the volume is filled with
// one-cluster files, every other one deleted, and empty files made until no space is left,
// so $MFT grows in one-cluster fragments. Some space is then freed and a few of the newest
// files get data. Answers "" on success or the reason it cannot be made; `skip` tells
// whether the reason is a missing facility (FUSE or a tool) rather than a failure. A volume
// on which ntfsinfo shows no attribute list for $MFT is a failure.
std::string mft_attrlist_volume(const MftAttrListVolume **out, bool *skip);

// `ntfsls -i -p <folder>` of an image: name -> record number ("." and ".." left out).
std::map<std::string, uint64_t> ntfsls_records(const std::filesystem::path &image,
                                               const std::string &folder);

} // namespace voltest
