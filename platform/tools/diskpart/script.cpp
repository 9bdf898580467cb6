// DiskPart script parsing.
#include "script.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/text.h"

namespace diskpart {

namespace {

// Passes each byte through unsigned char because tolower is undefined for negative values, and a
// script can hold UTF-8 bytes above 0x7F.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Words of a line, with "key = value" joined into "key=value".
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> raw;
  std::string cur;
  for (char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty())
        raw.push_back(std::move(cur));
      cur.clear();
    } else if (c == '=') {
      if (!cur.empty())
        raw.push_back(std::move(cur));
      cur.clear();
      // The sign becomes a word of its own, so "size=100", "size =100" and "size = 100" give the
      // same three pieces for the loop below to join.
      raw.push_back("=");
    } else {
      cur += c;
    }
  }
  if (!cur.empty())
    raw.push_back(std::move(cur));
  std::vector<std::string> out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Joining needs a word on both sides. A sign at the start or end of a line stays a separate
    // word, so "assign letter=" ends in "letter" and "=", which parse_script refuses.
    if (raw[i] == "=" && !out.empty() && i + 1 < raw.size() && raw[i + 1] != "=") {
      out.back() += "=" + raw[i + 1];
      ++i;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Keyword match allowing DiskPart's shortest forms: "sel" for select, "part" for partition.
bool is_word(const std::string &w, std::string_view full, size_t shortest) {
  // A prefix of at least `shortest` characters matches: with 4, "part" and "partiti" stand for
  // partition, while "par" is too short and "partitions" too long. Passing the full length as
  // `shortest` demands the whole word.
  std::string l = lower(w);
  return l.size() >= shortest && l.size() <= full.size() && full.substr(0, l.size()) == l;
}

std::optional<uint64_t> parse_number(const std::string &s, bool hex_allowed) {
  if (s.empty())
    return std::nullopt;
  int base = 10;
  std::string digits = s;
  if (hex_allowed && (s.starts_with("0x") || s.starts_with("0X"))) {
    base = 16;
    digits = s.substr(2);
  }
  // These lengths keep strtoull from overflowing: 16 hex digits fill exactly 64 bits, and the
  // largest 19-digit decimal, 9999999999999999999, is below 2^64. Leading zeros count towards the
  // length.
  if (digits.empty() || digits.size() > (base == 16 ? 16u : 19u))
    return std::nullopt;
  // strtoull alone would accept a sign or leading blanks and stop quietly at the first bad
  // character, so the digits are checked beforehand.
  for (char c : digits)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c))
                     : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  return std::strtoull(digits.c_str(), nullptr, base);
}

// Takes "e" or "e:" and gives 'E'. Session relies on the A to Z range when it shifts by letter -
// 'A'.
std::optional<char> parse_letter(std::string s) {
  if (s.size() == 2 && s[1] == ':')
    s.pop_back();
  if (s.size() != 1 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

// "key=value" with the key matched as a keyword; the value, or nullopt.
std::optional<std::string> value_of(const std::string &w, std::string_view key, size_t shortest) {
  auto eq = w.find('=');
  if (eq == std::string::npos || !is_word(w.substr(0, eq), key, shortest))
    return std::nullopt;
  return w.substr(eq + 1);
}

plat::Error bad_line(const Command &c, const std::string &why) {
  return plat::fail(plat::kInvalidParameter,
                    "line " + std::to_string(c.line) + " \"" + c.text + "\": " + why);
}

} // namespace

std::string script_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
      static_cast<uint8_t>(bytes[1]) == 0xFE) {
    auto data = reinterpret_cast<const uint8_t *>(bytes.data()) + 2;
    return plat::text::utf16le_to_utf8(std::span(data, bytes.size() - 2));
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    bytes.remove_prefix(3);
  return std::string(bytes);
}

plat::Result<std::vector<Command>> parse_script(std::string_view text) {
  std::vector<Command> out;
  int line_no = 0;
  size_t pos = 0;
  // Equality lets an empty last piece through, which yields no words and is skipped. For "a\n",
  // pos reaches 2, the text's size, and the next step sets it to 3, which ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string line(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    while (!line.empty() &&
           (line.back() == '\r' || std::isspace(static_cast<unsigned char>(line.back()))))
      line.pop_back();
    auto w = words(line);
    // Blank and comment lines were already counted, so the numbers in messages match the script. A
    // shortest length of 3 makes this the whole word "rem", which keeps "remove" out.
    if (w.empty() || is_word(w[0], "rem", 3))
      continue;
    Command c;
    c.line = line_no;
    c.text = line.substr(line.find_first_not_of(" \t"));
    // "noerr" may stand anywhere after the verb.
    auto noerr = std::find_if(w.begin() + 1, w.end(),
                              [](const std::string &s) { return lower(s) == "noerr"; });
    // Taking the word out leaves the argument counts below undisturbed. One occurrence is removed;
    // a second stays and is refused as an argument.
    if (noerr != w.end()) {
      c.noerr = true;
      w.erase(noerr);
    }
    const std::string verb = lower(w[0]);
    // Fails on the first word past the `used` leading ones. It sees w by reference, after "noerr"
    // was taken out.
    auto extra = [&](size_t used) -> plat::Status {
      if (w.size() > used)
        return bad_line(c, "\"" + w[used] + "\" is not understood here");
      return {};
    };

    if (is_word(w[0], "select", 3)) {
      if (w.size() < 2)
        return bad_line(c, "select what?");
      std::string object = w[1], value;
      size_t used = 2;
      // Both "disk=0" and "disk 0" end up as object and value; `used` differs because the first
      // form is one word shorter.
      if (auto eq = object.find('='); eq != std::string::npos) {
        value = object.substr(eq + 1);
        object = object.substr(0, eq);
      } else if (w.size() > 2) {
        value = w[2];
        used = 3;
      }
      if (auto st = extra(used); !st)
        return st.error();
      if (is_word(object, "disk", 3) || is_word(object, "partition", 4)) {
        auto n = parse_number(value, false);
        // Command::number is an int, so larger values are refused before the cast. A missing value
        // is an empty string, which parse_number refuses too.
        if (!n || *n > 0x7FFFFFFF)
          return bad_line(c, "a number is needed");
        c.verb = is_word(object, "disk", 3) ? Verb::SelectDisk : Verb::SelectPartition;
        c.number = static_cast<int>(*n);
      } else if (is_word(object, "volume", 3)) {
        auto l = parse_letter(value);
        if (!l)
          return bad_line(c, "volumes are selected by drive letter");
        c.verb = Verb::SelectVolume;
        c.letter = *l;
      } else {
        return bad_line(c, "\"" + object + "\" cannot be selected");
      }
    } else if (verb == "assign" || verb == "remove") {
      c.verb = verb == "assign" ? Verb::Assign : Verb::Remove;
      for (size_t i = 1; i < w.size(); ++i) {
        // Without this argument c.letter stays 0: Session::assign then picks a free letter, and
        // Session::remove takes whichever letter the volume has.
        if (auto v = value_of(w[i], "letter", 6)) {
          auto l = parse_letter(*v);
          if (!l)
            return bad_line(c, "\"" + *v + "\" is not a drive letter");
          c.letter = *l;
        } else if (c.verb == Verb::Remove && lower(w[i]) == "all") {
          // every letter of the volume: a volume has at most one here
        } else {
          return bad_line(c, "\"" + w[i] + "\" is not understood here");
        }
      }
    } else if (verb == "extend") {
      c.verb = Verb::Extend;
      for (size_t i = 1; i < w.size(); ++i) {
        auto v = value_of(w[i], "size", 4);
        auto n = v ? parse_number(*v, false) : std::nullopt;
        // Session::extend multiplies the size by 2^20, so anything above UINT64_MAX >> 20, which
        // is 17592186044415, would wrap there. With no size given, size_mib stays empty and means
        // all the room.
        if (!n || *n > (UINT64_MAX >> 20))
          return bad_line(c, "\"" + w[i] + "\" is not understood here");
        c.size_mib = *n;
      }
    } else if (verb == "clean") {
      c.verb = Verb::Clean;
      if (auto st = extra(1); !st)
        return st.error();
    } else if (verb == "gpt") {
      std::optional<std::string> v =
          w.size() == 2 ? value_of(w[1], "attributes", 10) : std::nullopt;
      // The 0x prefix is tested here because parse_number would also take plain decimal digits.
      auto n = v && (v->starts_with("0x") || v->starts_with("0X")) ? parse_number(*v, true)
                                                                   : std::nullopt;
      if (!n)
        return bad_line(c, "gpt attributes=0x followed by up to 16 hex digits is expected");
      c.verb = Verb::GptAttributes;
      c.attributes = *n;
    } else if (is_word(w[0], "list", 4)) {
      if (w.size() != 2 || !is_word(w[1], "partition", 4))
        return bad_line(c, "only \"list partition\" is available");
      c.verb = Verb::ListPartition;
    } else if (is_word(w[0], "delete", 3)) {
      if (w.size() < 2)
        return bad_line(c, "delete what?");
      const bool partition = is_word(w[1], "partition", 4);
      if (!partition && !is_word(w[1], "volume", 3))
        return bad_line(c, "only a partition or a volume can be deleted");
      c.verb = partition ? Verb::DeletePartition : Verb::DeleteVolume;
      for (size_t i = 2; i < w.size(); ++i) {
        // A volume cannot be forced: "override" after "delete volume" is refused, so
        // delete_selected sees forced as false for it.
        if (partition && lower(w[i]) == "override")
          c.forced = true;
        else
          return bad_line(c, "\"" + w[i] + "\" is not understood here");
      }
    } else if (verb == "active") {
      c.verb = Verb::Active;
      if (auto st = extra(1); !st)
        return st.error();
    } else if (verb == "format") {
      // Only the quick format with the recommended file system is offered: a full format's
      // surface scan and other file systems are not stood in for.
      c.verb = Verb::Format;
      bool quick = false, recommended = false;
      for (size_t i = 1; i < w.size(); ++i) {
        const std::string word = lower(w[i]);
        if (word == "quick")
          quick = true;
        else if (word == "recommended")
          recommended = true;
        else if (word == "override")
          c.forced = true;
        else
          return bad_line(c, "\"" + w[i] + "\" is not understood here");
      }
      if (!quick || !recommended)
        return bad_line(c, "only \"format recommended quick\" is available");
    } else if (verb == "exit") {
      c.verb = Verb::Exit;
      if (auto st = extra(1); !st)
        return st.error();
      // The exit command is stored before the loop ends, so lines after it are not even checked
      // for errors.
      out.push_back(std::move(c));
      break;
    } else {
      return bad_line(c, "\"" + w[0] + "\" is not a command of this program");
    }
    out.push_back(std::move(c));
  }
  return out;
}

} // namespace diskpart
