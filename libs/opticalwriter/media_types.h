// Physical media type codes: their names, which count as rewritable, and libburn's profiles.
#pragma once

#include <cstdint>
#include <string_view>

namespace opticalwriter {

// Name of a physical media type code; "Unknown Media Type" for 0 and codes outside 1..19.
std::string_view MediaTypeName(int32_t code);
// True for exactly the rewritable codes 3 (CD-RW), 7 (DVD+RW), 10 (DVD-RW), 13 (DVD+RW DL)
// and 19 (BD-RE). DVD-RAM (5) does not count.
bool IsRewritableMediaType(int32_t code);
// True for the read-only codes (pressed CD, DVD, HD DVD and BD discs).
bool IsReadOnlyMediaType(int32_t code);
// The media type code of an MMC profile number as libburn reports it; 0 when none fits.
int32_t MediaTypeFromProfile(int profile);

} // namespace opticalwriter
