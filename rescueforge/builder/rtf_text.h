// The readable text of a licence file in Rich Text Format, for a window that shows plain text:
// paragraphs and tabs kept, formatting, tables of fonts and colours, pictures and other hidden
// groups left out, code-page bytes and Unicode escapes decoded.
#pragma once

#include <string>
#include <string_view>

namespace rescueforge {

// UTF-8 text of `rtf`. Bytes written as \'hh or as plain characters are decoded in the
// document's code page (\ansicpg, 1252 when it names none); \uN gives that character and
// skips the N replacement characters that \ucN announces (1 by default).
std::string RtfToText(std::string_view rtf);

} // namespace rescueforge
