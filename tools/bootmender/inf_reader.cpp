// The INF reader: parse, %token% substitution from "Strings", models and services.
#include "tools/bootmender/inf_reader.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/text.h"

namespace {

using plat::text::iequals_windows;

// Turns INF text into a flat list of section, key and value entries and derives the other tables
// from that list. LoadText runs the steps in a fixed order: Parse fills entries_, Substitute
// rewrites the tokens in place, IndexSections maps the final section names, and then CollectModels
// and CollectServices follow names through that map. sections_ and models_ hold indexes into
// entries_, so the list must not be reordered or shortened once they are built. The queries at the
// end only read these tables and split the model values again when asked.
constexpr size_t kNameChars = 99;   // section names and keys
constexpr size_t kValueLimit = 800; // a value reaching this ends the parse
constexpr size_t kKeyLimit = 520;   // a key reaching this ends the parse
constexpr size_t kShortText = 49;   // texts of 50-character record fields
constexpr size_t kDisplayText = 99;
constexpr size_t kRegNameText = 259;
constexpr size_t kRegDataText = 1023;
constexpr size_t kAddRegKeysPerSection = 40;
constexpr size_t kLinesPerAddRegSection = 100;
// Tried in this order after the undecorated install section name; the first one whose ".Services"
// section has an AddService line wins.
constexpr const char16_t *kDecorations[] = {u".NTx86", u".NT", u".amd64", u".NTamd64"};

// NUL counts as blank, so stray zero characters outside quotes vanish from keys and values.
bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\0';
}

std::u16string Cut(std::u16string_view text, size_t max) {
  return std::u16string(text.substr(0, max));
}

// The text without one pair of enclosing double quotes.
std::u16string Unquote(std::u16string_view text) {
  // The size test keeps a lone quote character, which is both first and last, from being cut.
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"')
    text = text.substr(1, text.size() - 2);
  return std::u16string(text);
}

// A decimal number, or a hexadecimal one after "0x" or "0X"; digits up to the first other
// character, 0 without any.
int64_t ParseNumber(std::u16string_view text) {
  // A character outside ASCII becomes '?', which ends the number just as any other non-digit does.
  std::string narrow;
  for (char16_t c : text)
    narrow += c < 0x80 ? static_cast<char>(c) : '?';
  bool hex = narrow.size() >= 2 && narrow[0] == '0' && (narrow[1] == 'x' || narrow[1] == 'X');
  // The base is chosen here and not by strtoll, so a leading zero does not mean octal: "010" gives
  // 10 and "0x10" gives 16.
  return std::strtoll(narrow.c_str(), nullptr, hex ? 16 : 10);
}

// AddReg flags in the one form the reader knows.
uint32_t ValueTypeOfFlags(std::u16string_view flags) {
  // The flags are compared as text, not as numbers, so "0x10001" without its leading zeros gives
  // 0. The results are the registry type numbers: 4 REG_DWORD, 2 REG_EXPAND_SZ, 1 REG_SZ, 7
  // REG_MULTI_SZ, 3 REG_BINARY.
  static const struct {
    const char16_t *flags;
    uint32_t type;
  } kTypes[] = {{u"0x00010001", 4},
                {u"0x00020000", 2},
                {u"0x00000000", 1},
                {u"0x00010000", 7},
                {u"0x00000001", 3}};
  for (const auto &t : kTypes)
    if (iequals_windows(flags, t.flags))
      return t.type;
  return 0;
}

// The second field of a model line, when it has one.
std::optional<std::u16string> ModelHardwareId(const std::vector<std::u16string> &fields) {
  if (fields.size() < 2)
    return std::nullopt;
  return fields[1];
}

} // namespace

void CInfReader::Release() {
  entries_.clear();
  sections_.clear();
  models_.clear();
  modelKeys_.clear();
  services_.clear();
  addRegs_.clear();
}

void CInfReader::Load(const std::filesystem::path &file) {
  // Emptied before the first early return, so a failed load cannot leave the entries of the
  // previous file.
  Release();
  std::error_code ec;
  // Checked before reading so that a huge file is never taken into memory; the second check on the
  // bytes covers a file that grew in between.
  uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxInfBytes)
    return;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > kMaxInfBytes)
    return;
  std::u16string text;
  if (bytes.size() >= 2 &&
      ((static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) ||
       (static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF))) {
    // Both marks are read as little-endian, as the files this reader meets are.
    text = plat::text::from_utf16le_bytes(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t *>(bytes.data()) + 2, bytes.size() - 2));
  } else if (auto utf8 = plat::text::cp932_to_utf8(bytes); utf8.ok()) {
    text = plat::text::utf8_to_utf16(*utf8);
  } else {
    // Bytes that are not valid code page 932 text are widened one to one, 0xE9 becoming U+00E9, so
    // there is text to parse in this case too.
    for (char c : bytes)
      text += static_cast<char16_t>(static_cast<uint8_t>(c));
  }
  LoadText(text);
}

void CInfReader::LoadText(std::u16string_view text) {
  // Needed for callers that come here without Load, because the steps below append to the tables.
  Release();
  Parse(text);
  Substitute();
  IndexSections();
  CollectModels();
  CollectServices();
}

// A single pass over the characters with one state per position in a line. An entry is stored when
// the newline that ends its line is reached, and section holds the name it is stored under.
void CInfReader::Parse(std::u16string_view text) {
  enum class State { Preamble, Header, RestOfLine, Between, Key, Value };
  State state = State::Preamble;
  // The state RestOfLine returns to at the newline: Preamble before the first header, Between
  // after it.
  State afterLine = State::Preamble;
  // Remembers what stood before a trailing comment, so that RestOfLine can store it at the
  // newline.
  enum class Pending { None, KeyOnly, Entry } pending = Pending::None;
  // An odd count of either sign means the scan is inside an open pair, where ';', '=' and newlines
  // lose their meaning.
  size_t quotes = 0, percents = 0;
  std::u16string section, name, key, value;
  bool keepLines = false, nameTooLong = false;

  auto store = [&](const std::u16string &k, const std::u16string &v) {
    // An entry with an empty value is left out, and so is one whose key is over 99 characters. A
    // line without an equals sign arrives as the value, so the key length does not limit it.
    if (keepLines && !v.empty() && k.size() <= kNameChars)
      entries_.push_back({section, k, v});
  };
  auto openSection = [&] {
    section = name;
    // Lines of a section with an overlong name are still scanned but not kept. For the test below,
    // "Strings.0411" is 7 + 5 = 12 characters; it is kept under its own name, while Substitute
    // reads tokens from plain "Strings" only.
    keepLines = !nameTooLong;
    // Localised strings sections are skipped, except the Japanese one.
    if (section.size() >= 8 && iequals_windows(section.substr(0, 7), u"Strings") &&
        !(section.size() >= 12 && iequals_windows(section.substr(7, 5), u".0411")))
      keepLines = false;
  };
  auto startHeader = [&] {
    state = State::Header;
    name.clear();
    nameTooLong = false;
  };
  auto endLine = [&](State next) {
    quotes = percents = 0;
    state = next;
  };

  for (char16_t c : text) {
    // Worked out before c itself is counted, so an opening quote is not yet quoted and a closing
    // one still is.
    bool quoted = quotes % 2 == 1 || percents % 2 == 1;
    switch (state) {
    case State::Preamble:
      if (c == u'\n')
        endLine(State::Preamble);
      else if (c == u';' && !quoted)
        state = State::RestOfLine, afterLine = State::Preamble;
      else if (c == u'[' && !quoted)
        startHeader();
      break;
    case State::Header:
      // A header without its closing bracket ends at the newline, with the name gathered so far.
      if (c == u']' || c == u'\n') {
        openSection();
        if (c == u'\n')
          endLine(State::Between);
        else
          state = State::RestOfLine, afterLine = State::Between;
      } else if (name.size() < kNameChars) {
        name += c;
      } else {
        nameTooLong = true;
      }
      break;
    case State::RestOfLine:
      if (c == u'\n') {
        if (pending == Pending::KeyOnly)
          store(u"", key);
        else if (pending == Pending::Entry)
          store(key, value);
        // Cleared so that a later line holding only a comment does not store the same entry again.
        pending = Pending::None;
        endLine(afterLine);
      }
      break;
    case State::Between:
    case State::Key:
      // Both states share this code because the first character that is not blank already belongs
      // to the key: after the line-start checks it runs through the same tests as the rest, so a
      // '[' there opens a header.
      if (state == State::Between) {
        if (c == u'\n') {
          endLine(State::Between);
          break;
        }
        if (IsBlank(c))
          break;
        if (c == u';') {
          state = State::RestOfLine, afterLine = State::Between;
          break;
        }
        state = State::Key;
        key.clear();
      }
      if (c == u'[') {
        startHeader();
      } else if (c == u'=' && !quoted) {
        state = State::Value;
        value.clear();
      } else if (c == u';' && !quoted) {
        pending = Pending::KeyOnly;
        state = State::RestOfLine, afterLine = State::Between;
      } else if (c == u'\n' && !quoted) {
        store(u"", key);
        endLine(State::Between);
      } else if (!IsBlank(c)) {
        key += c;
        if (key.size() >= kKeyLimit)
          return;
      }
      break;
    // A newline inside an open quote or percent pair is kept as part of the value, and the next
    // line is joined to it.
    case State::Value:
      if (c == u';' && !quoted) {
        pending = Pending::Entry;
        state = State::RestOfLine, afterLine = State::Between;
      } else if (c == u'\n' && !quoted) {
        store(key, value);
        endLine(State::Between);
      } else if (!IsBlank(c) || quoted) {
        // Blanks stay only inside double quotes or a pair of percent signs.
        value += c;
        if (value.size() >= kValueLimit)
          return;
      }
      break;
    }
    // Counted after the switch for the sake of the test at the top of the loop. A newline never
    // reaches a count, so the zeros set by endLine hold for the next line.
    if (c == u'"')
      ++quotes;
    else if (c == u'%')
      ++percents;
  }
}

void CInfReader::Substitute() {
  bool haveStrings = false;
  for (const auto &e : entries_)
    haveStrings = haveStrings || iequals_windows(e.section, u"Strings");
  // Without strings no token can be resolved, so every "%...%" stays as written.
  if (!haveStrings)
    return;
  // The first entry of each key of "Strings"; its value is read when a token is met, so a
  // strings entry substituted earlier in file order gives its substituted text.
  std::unordered_map<std::u16string, size_t> strings;
  // The map's keys are taken here, before any rewriting, so tokens match the names as they stand
  // in the file.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (iequals_windows(entries_[i].section, u"Strings"))
      strings.try_emplace(plat::text::to_upper_windows(entries_[i].key), i);
  auto lookup = [&](std::u16string_view token) -> std::optional<std::u16string> {
    // "%%" encloses no name and is left as it is.
    if (token.empty())
      return std::nullopt;
    auto it = strings.find(plat::text::to_upper_windows(token));
    if (it == strings.end())
      return std::nullopt;
    return Unquote(entries_[it->second].value);
  };
  auto substituteIn = [&](std::u16string &text, size_t limit) {
    // Percent signs inside double quotes do not open a token, so the count of quotes passed is
    // carried along the text.
    size_t quotes = 0;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == u'"') {
        ++quotes, ++i;
        continue;
      }
      if (text[i] != u'%' || quotes % 2 == 1) {
        ++i;
        continue;
      }
      // The search for the closing percent sign counts quotes on its own in q, so a sign inside
      // quotes does not end the token.
      size_t j = i + 1, q = quotes;
      for (; j < text.size(); ++j) {
        if (text[j] == u'"')
          ++q;
        else if (text[j] == u'%' && q % 2 == 0)
          break;
      }
      // No closing sign follows, so nothing after this point can be a token.
      if (j >= text.size())
        return;
      auto replacement = lookup(std::u16string_view(text).substr(i + 1, j - i - 1));
      // The replacement is made only when the result stays below the limit. With a limit of 100, a
      // key of 10 characters whose 3-character token stands for 95 would become 10 - 3 + 95 = 102,
      // so the token stays.
      if (replacement && text.size() - (j + 1 - i) + replacement->size() < limit) {
        text.replace(i, j + 1 - i, *replacement);
        // The scan goes on after the inserted text; what it brought is not substituted again.
        quotes += static_cast<size_t>(std::count(replacement->begin(), replacement->end(), u'"'));
        i += replacement->size();
      } else {
        // The token stays, and the scan continues after its closing sign with the quotes found
        // inside it.
        quotes = q;
        i = j + 1;
      }
    }
  };
  for (auto &e : entries_) {
    substituteIn(e.section, kNameChars + 1);
    substituteIn(e.key, kNameChars + 1);
    substituteIn(e.value, kValueLimit);
  }
}

void CInfReader::IndexSections() {
  // Sections that appear several times under one name, in whatever case, merge into one list in
  // file order.
  for (size_t i = 0; i < entries_.size(); ++i)
    sections_[plat::text::to_upper_windows(entries_[i].section)].push_back(i);
}

const std::vector<size_t> *CInfReader::SectionEntries(std::u16string_view name) const {
  auto it = sections_.find(plat::text::to_upper_windows(name));
  // The pointer leads into sections_ and holds until the next load or Release.
  return it == sections_.end() ? nullptr : &it->second;
}

// A header with no stored lines beneath it counts as missing, since the index is built from
// entries.
bool CInfReader::HasSection(std::u16string_view name) const { return SectionEntries(name); }

std::optional<std::u16string> CInfReader::FirstValue(std::u16string_view section,
                                                     std::u16string_view key) const {
  if (const auto *lines = SectionEntries(section))
    for (size_t i : *lines)
      if (iequals_windows(entries_[i].key, key))
        return entries_[i].value;
  return std::nullopt;
}

const InfServiceRecord *CInfReader::ServiceOf(std::u16string_view installSection) const {
  // Cut to the same 49 characters as the stored names, or a longer name would never match. Two
  // names that agree in their first 49 characters therefore share one record.
  std::u16string wanted = Cut(installSection, kShortText);
  for (const auto &s : services_)
    if (iequals_windows(s.installSection, wanted))
      return &s;
  return nullptr;
}

std::vector<const InfEntry *> CInfReader::ModelList() const {
  // The pointers lead into entries_ and end with the next load or Release.
  std::vector<const InfEntry *> out;
  for (size_t i : models_)
    out.push_back(&entries_[i]);
  return out;
}

void CInfReader::CollectModels() {
  // A section reached twice is added twice; only the keys gathered at the end are made distinct.
  auto addSection = [&](std::u16string_view name) {
    if (const auto *lines = SectionEntries(name))
      models_.insert(models_.end(), lines->begin(), lines->end());
  };
  const auto *manufacturers = SectionEntries(u"Manufacturer");
  for (size_t m : manufacturers ? *manufacturers : std::vector<size_t>{}) {
    std::vector<std::u16string> fields = SplitFields(entries_[m].value, kModelFields);
    if (fields.empty())
      continue;
    const std::u16string &first = fields[0];
    // A manufacturer line without decorations uses the plain section, and the ".NTx86" one only
    // when the plain one is missing.
    if (fields.size() == 1) {
      if (HasSection(first))
        addSection(first);
      else if (HasSection(first + u".NTx86"))
        addSection(first + u".NTx86");
      continue;
    }
    if (HasSection(first))
      addSection(first);
    // Each further field is tried first as a full section name and then as a suffix:
    // "Acme,NTamd64" adds "Acme" when it exists and then "Acme.NTamd64", unless a section is named
    // just "NTamd64".
    for (size_t f = 1; f < fields.size(); ++f) {
      if (HasSection(fields[f]))
        addSection(fields[f]);
      else if (HasSection(first + u"." + fields[f]))
        addSection(first + u"." + fields[f]);
    }
  }
  std::unordered_map<std::u16string, bool> seen;
  for (size_t i : models_) {
    const std::u16string &key = entries_[i].key;
    // The size is tested first, so keys past the limit are dropped; the spelling seen first is the
    // one kept.
    if (modelKeys_.size() < kMaxModelKeys &&
        seen.emplace(plat::text::to_upper_windows(key), true).second)
      modelKeys_.push_back(key);
  }
}

void CInfReader::CollectServices() {
  for (size_t i : models_) {
    std::vector<std::u16string> fields = SplitFields(entries_[i].value, kModelFields);
    if (fields.empty())
      continue;
    const std::u16string &install = fields[0];
    // Many models share an install section; its first line has built the record and the AddReg
    // lines already.
    if (ServiceOf(install))
      continue;
    if (services_.size() >= kMaxServices)
      break;
    auto addService = FirstValue(install + u".Services", u"AddService");
    for (const char16_t *decoration : kDecorations) {
      if (addService)
        break;
      addService = FirstValue(install + decoration + u".Services", u"AddService");
    }
    if (!addService)
      continue;
    std::vector<std::u16string> service = SplitFields(*addService, kModelFields);
    // The name, the flags and the service's own section are needed. Empty flags still hold their
    // place, so "foo,,foo_Inst" has the section as service[2].
    if (service.size() < 3)
      continue;
    const std::u16string &serviceInstall = service[2];
    // A missing key gives an empty text, which ParseNumber turns into 0.
    auto text = [&](std::u16string_view key) {
      return FirstValue(serviceInstall, key).value_or(u"");
    };
    InfServiceRecord record;
    record.installSection = Cut(install, kShortText);
    record.serviceName = Cut(service[0], kShortText);
    record.ErrorControl = static_cast<int32_t>(ParseNumber(text(u"ErrorControl")));
    record.ServiceType = static_cast<int32_t>(ParseNumber(text(u"ServiceType")));
    record.displayName = Cut(text(u"DisplayName"), kDisplayText);
    record.loadOrderGroup = Cut(Unquote(text(u"LoadOrderGroup")), kShortText);
    std::u16string binary = text(u"ServiceBinary");
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text is kept;
    // "%12%\foo.sys" gives "foo.sys".
    record.serviceBinary = Cut(binary.substr(binary.rfind(u'\\') + 1), kShortText);
    services_.push_back(record);

    const auto *installLines = SectionEntries(serviceInstall);
    size_t addRegKeys = 0;
    for (size_t a : installLines ? *installLines : std::vector<size_t>{}) {
      if (addRegKeys >= kAddRegKeysPerSection)
        break;
      if (!iequals_windows(entries_[a].key, u"AddReg"))
        continue;
      ++addRegKeys;
      const auto *regLines = SectionEntries(entries_[a].value);
      size_t lines = 0;
      for (size_t l : regLines ? *regLines : std::vector<size_t>{}) {
        if (lines++ >= kLinesPerAddRegSection)
          break;
        // Field positions matter here, so empty fields are kept. "HKR,,Foo,0x00010001,1" has no
        // subkey, the value name "Foo", type 4 and the number 1.
        auto f = SplitFieldsKeepEmpty(entries_[l].value, kQueryFields);
        // Once the table is full the remaining lines are passed over, but the later services are
        // still collected.
        if (f.empty() || addRegs_.size() >= kMaxAddRegRecords)
          continue;
        auto field = [&](size_t n) { return n < f.size() && f[n] ? *f[n] : std::u16string(); };
        InfAddRegRecord reg;
        // The shortened install section name ties the line to its service record.
        reg.installSection = record.installSection;
        reg.root = iequals_windows(field(0), u"HKR") ? 4 : 0;
        reg.subkey = Cut(Unquote(field(1)), kRegNameText);
        reg.valueName = Cut(Unquote(field(2)), kRegNameText);
        reg.valueType = ValueTypeOfFlags(field(3));
        if (reg.valueType == 4)
          reg.dwordData = static_cast<uint32_t>(ParseNumber(field(4)));
        else
          reg.textData = Cut(field(4), kRegDataText);
        addRegs_.push_back(reg);
      }
    }
  }
}

bool CInfReader::FindServiceByHardwareId(std::u16string_view hardwareId,
                                         InfServiceRecord &record) const {
  // The loop does not stop at a hit, so a later match overwrites an earlier one; without a match
  // the caller's record is left untouched.
  bool found = false;
  for (size_t i : models_) {
    const std::u16string &value = entries_[i].value;
    auto id = ModelHardwareId(SplitFields(value, kQueryFields));
    if (!id || !iequals_windows(*id, hardwareId))
      continue;
    if (const InfServiceRecord *s =
            ServiceOf(std::u16string_view(value).substr(0, value.find(u','))))
      record = *s, found = true;
  }
  return found;
}

std::vector<SDB_RECORD> CInfReader::GetSiblingDriverRecords(std::u16string_view hardwareId) const {
  std::vector<SDB_RECORD> out;
  std::u16string classGuid = FirstValue(u"version", u"ClassGuid").value_or(u"");
  // The first loop settles the service name and stops at the first line that yields one; the
  // second gathers the other models.
  std::optional<std::u16string> reference;
  for (size_t i : models_) {
    auto fields = SplitFields(entries_[i].value, kQueryFields);
    if (fields.empty())
      continue;
    auto id = ModelHardwareId(fields);
    if (id && !iequals_windows(*id, hardwareId))
      continue;
    if (const InfServiceRecord *s = ServiceOf(fields[0])) {
      reference = s->serviceName;
      break;
    }
  }
  if (!reference)
    return out;
  for (size_t i : models_) {
    auto fields = SplitFields(entries_[i].value, kQueryFields);
    if (fields.empty())
      continue;
    auto id = ModelHardwareId(fields);
    if (id && iequals_windows(*id, hardwareId))
      continue;
    const InfServiceRecord *s = ServiceOf(fields[0]);
    // Service names are compared, not install sections, so models installed through different
    // sections still count as siblings.
    if (!s || !iequals_windows(s->serviceName, *reference))
      continue;
    SDB_RECORD record{};
    std::string id8 = plat::text::utf16_to_utf8(id.value_or(u""));
    SetFieldText(record.hardwareId, id8);
    SetFieldText(record.service.hardwareId, id8);
    SetFieldText(record.service.classGuid, plat::text::utf16_to_utf8(classGuid));
    SetFieldText(record.service.serviceName, plat::text::utf16_to_utf8(s->serviceName));
    out.push_back(record);
  }
  return out;
}

std::vector<std::u16string> CInfReader::SplitFields(std::u16string_view text, size_t maxFields) {
  std::vector<std::u16string> out;
  // Fields beyond maxFields are dropped, not joined to the last one. When a short first field is
  // left out the others move up by one: "a,b,c" gives "b" and "c".
  auto emit = [&](std::u16string_view field, bool first) {
    if (out.size() < maxFields && (!first || field.size() >= 2))
      out.emplace_back(field);
  };
  size_t start = 0, quotes = 0;
  bool first = true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"')
      ++quotes;
    else if (text[i] == u',' && quotes % 2 == 0) {
      emit(text.substr(start, i - start), first);
      first = false;
      start = i + 1;
    }
  }
  // The last field has no comma after it. An empty text ends here as a short first field, so the
  // result is empty and callers must test for that before using fields[0].
  emit(text.substr(start), first);
  return out;
}

std::vector<std::optional<std::u16string>>
CInfReader::SplitFieldsKeepEmpty(std::u16string_view text, size_t maxFields) {
  std::vector<std::optional<std::u16string>> out;
  if (text.empty())
    return out;
  auto emit = [&](std::u16string_view field) {
    // The nullopt keeps the position of an empty field, so "HKR,," gives "HKR" and two empty
    // places.
    if (out.size() < maxFields)
      out.push_back(field.empty() ? std::nullopt : std::optional<std::u16string>(field));
  };
  size_t start = 0, quotes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'"')
      ++quotes;
    else if (text[i] == u',' && quotes % 2 == 0) {
      emit(text.substr(start, i - start));
      start = i + 1;
    }
  }
  emit(text.substr(start));
  return out;
}
