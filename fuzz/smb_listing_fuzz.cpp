// libFuzzer target for the launcher's reading of the SMB client's network listing (what the
// servers of the network answer), of a share's folder listing and of a share path a user types.
// The input's first line is the level listed ("" for the whole network, "\\server" for a
// server's shares), the rest the listing.
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tooldeck/network_share.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t end = input.find('\n');
  const std::string_view level = end == std::string_view::npos ? input : input.substr(0, end);
  const std::string_view listing =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  for (const NetworkEntry &e : ParseSmbTree(listing, level)) {
    // A share is named by its text alone; a server carries the name it is reached by.
    if (e.isShare != e.remoteName.empty())
      __builtin_trap();
  }
  (void)ParseSmbTree(listing, "");
  (void)SmbUncPath(level);
  // The same text as a share's folder listing: every folder is a whole, real name.
  for (const std::string &name : ParseSmbFolderListing(input))
    if (name.empty() || name == "." || name == ".." || name.find('\n') != std::string::npos)
      __builtin_trap();
  return 0;
}
