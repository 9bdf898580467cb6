// The launcher's per-user values under HKCU "SOFTWARE\Pellucor\ToolDeck".
//
// Readers take a missing key or value (or one of another type or size) as missing and answer
// the default; writers create the key with full access on first use. Writers answer whether the
// value was stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char *kToolDeckKey = "SOFTWARE\\Pellucor\\ToolDeck";

// `DefaultLauncher`: the file name of the launcher file shown last, read up to 260 bytes (a
// longer value reads as missing); "" when missing.
std::string ReadDefaultLauncher();
// Stored as REG_SZ without a terminating zero, as the launcher has always written it.
bool WriteDefaultLauncher(std::string_view fileName);

// `ViewHeader`: true (show logo and footer) when it is 1 or missing.
bool ReadViewHeader();
bool WriteViewHeader(bool show);

// `FontSize` as stored: 1 small, 2 large, anything else (and 0 when missing) medium.
uint32_t ReadFontSize();
bool WriteFontSize(uint32_t fontSize);

// `ShowTooltip`: the user's last choice for the tooltip window; written only, never read back.
bool WriteShowTooltip(bool shown);
