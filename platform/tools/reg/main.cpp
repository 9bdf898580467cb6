// reg: the stand-in for Windows' registry tool over the machine's registry (plat::registry),
// with hive files loaded and unloaded through it:
//   reg load <root>\<name> <hive file>        reg unload <root>\<name>
//   reg add <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/f]
//   reg query <key> [/v <name> | /ve]
//   reg delete <key> [/v <name> | /ve | /va] /f
// Roots: HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER. Types: REG_SZ (the default),
// REG_EXPAND_SZ, REG_MULTI_SZ ("\0" between strings), REG_DWORD, REG_QWORD, REG_BINARY (hex
// digits), REG_NONE. Switch words are matched without regard to case.
//
// Exit codes: 0 done ("The operation completed successfully."); 1 refused or failed, with a
// line "ERROR: ..." on standard error naming the operation. Nothing is ever reported done that
// was not done; "add" without /f over an existing value is refused, as no one is there to ask.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/main_guard.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace {

namespace reg = plat::registry;
using plat::text::iequals_windows;

// Every error path ends in this exit code: fail() prints the message and returns it, so a command
// reports and leaves in a single return statement.
constexpr int kFailed = 1;

int fail(const std::string &message) {
  std::fprintf(stderr, "ERROR: %s\n", message.c_str());
  return kFailed;
}

// For the commands that change something. Query returns 0 itself, so its output holds the listing
// alone.
int done() {
  std::printf("The operation completed successfully.\n");
  return 0;
}

// root_text is the long root name, whichever spelling was typed, so listings and messages built
// from it read the same for HKLM and HKEY_LOCAL_MACHINE.
struct KeyName {
  reg::Root root;
  std::string path;
  std::string root_text;
};

// "HKLM\Sub\Key" split into its root and path; nullopt for another root.
std::optional<KeyName> split_key(std::string text) {
  // Trailing backslashes go first, so "HKLM\" gives the same empty path as "HKLM". The commands
  // test for that empty path to recognise a bare root.
  while (!text.empty() && text.back() == '\\')
    text.pop_back();
  // Only the first backslash splits: "hklm\SOFTWARE\Foo\" becomes LocalMachine with the path
  // "SOFTWARE\Foo". Without a backslash the whole text is the root.
  const auto sep = text.find('\\');
  const std::string root = text.substr(0, sep);
  const std::string path = sep == std::string::npos ? "" : text.substr(sep + 1);
  if (iequals_windows(root, "HKLM") || iequals_windows(root, "HKEY_LOCAL_MACHINE"))
    return KeyName{reg::Root::LocalMachine, path, "HKEY_LOCAL_MACHINE"};
  if (iequals_windows(root, "HKCU") || iequals_windows(root, "HKEY_CURRENT_USER"))
    return KeyName{reg::Root::CurrentUser, path, "HKEY_CURRENT_USER"};
  return std::nullopt;
}

struct TypeName {
  const char *name;
  uint32_t type;
};
// Read in both directions: Add looks up a number by name, type_name a name by number. A new row
// also needs a case in value_bytes, whose default refuses the type.
constexpr TypeName kTypes[] = {
    {"REG_SZ", reg::kRegSz},
    {"REG_EXPAND_SZ", reg::kRegExpandSz},
    {"REG_MULTI_SZ", reg::kRegMultiSz},
    {"REG_DWORD", reg::kRegDword},
    {"REG_QWORD", reg::kRegQword},
    {"REG_BINARY", reg::kRegBinary},
    {"REG_NONE", reg::kRegNone},
};

std::string type_name(uint32_t type) {
  for (const auto &t : kTypes)
    if (t.type == type)
      return t.name;
  // A stored value may have a type outside the table; its number is shown so that the listing can
  // go on.
  return "REG_UNKNOWN(" + std::to_string(type) + ")";
}

// The bytes of `data` as a value of `type`; nullopt when the text is no such value.
std::optional<std::vector<uint8_t>> value_bytes(uint32_t type, const std::string &data) {
  switch (type) {
  case reg::kRegSz:
  case reg::kRegExpandSz:
    // The terminating NUL is part of the stored data: "ab" becomes six bytes, two for each letter
    // and two for the terminator. It is appended as a one-character string because the literal
    // "\0" would add nothing.
    return plat::text::utf8_to_utf16le(data + std::string(1, '\0'));
  // The separator typed is a backslash followed by the digit 0, not a NUL character. Each string
  // gets its own NUL and one more closes the list: a\0b is stored as a, NUL, b, NUL, NUL, ten
  // bytes in UTF-16.
  case reg::kRegMultiSz: {
    std::string all;
    size_t at = 0;
    // Equality is allowed so that text ending in a separator gets one last round, with an empty
    // piece, and leaves by the break below.
    while (at <= data.size()) {
      const auto sep = data.find("\\0", at);
      const std::string one =
          data.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
      // Empty pieces are dropped, since an empty string inside the list would read as its end.
      if (!one.empty())
        all += one + std::string(1, '\0');
      if (sep == std::string::npos)
        break;
      at = sep + 2;
    }
    all += std::string(1, '\0');
    return plat::text::utf8_to_utf16le(all);
  }
  case reg::kRegDword:
  case reg::kRegQword: {
    uint64_t n = 0;
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose: "10" is 10, "0x10" is 16 and "010" is 8. Empty data counts
      // as "0", which is why the check below then expects one used character.
      n = std::stoull(data.empty() ? "0" : data, &used, 0);
      // stoull stops quietly at the first foreign character, so "12abc" is caught by the used
      // count. It also accepts "-1" and wraps it to a huge number, hence the test for a leading
      // minus.
      if (used != (data.empty() ? 1 : data.size()) || (!data.empty() && data[0] == '-'))
        return std::nullopt;
    } catch (...) {
      // stoull throws both for text without a number and for one beyond 64 bits.
      return std::nullopt;
    }
    // Refused rather than cut: 0x100000000 would lose its top bit in four bytes and be stored as
    // 0.
    if (type == reg::kRegDword && n > 0xFFFFFFFFull)
      return std::nullopt;
    std::vector<uint8_t> b(type == reg::kRegDword ? 4 : 8, 0);
    plat::put_le_n(b.data(), n, b.size());
    return b;
  }
  case reg::kRegBinary:
  case reg::kRegNone: {
    // Two digits make one byte, so "0aFF" gives 0A FF and "ABC" is refused. Empty text is valid
    // and gives no bytes.
    if (data.size() % 2)
      return std::nullopt;
    std::vector<uint8_t> b;
    for (size_t i = 0; i < data.size(); i += 2) {
      // Both characters are tested before stoul sees them, as it would take "1g" as 1 and accept a
      // sign or a space.
      if (!std::isxdigit(static_cast<unsigned char>(data[i])) ||
          !std::isxdigit(static_cast<unsigned char>(data[i + 1])))
        return std::nullopt;
      b.push_back(static_cast<uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
    }
    return b;
  }
  default:
    return std::nullopt;
  }
}

// The reverse of value_bytes for display; strings lists, numbers and bytes come out in a form that
// /d takes back.
std::string value_text(const reg::NamedValue &v) {
  switch (v.type) {
  case reg::kRegSz:
  case reg::kRegExpandSz: {
    auto t = plat::text::utf16le_to_utf8(v.data);
    // Cuts at the first NUL, which drops the terminator; data stored without one is shown whole.
    return t.substr(0, t.find('\0'));
  }
  case reg::kRegMultiSz: {
    auto t = plat::text::utf16le_to_utf8(v.data);
    std::string out;
    size_t at = 0;
    while (at < t.size()) {
      const auto end = t.find('\0', at);
      const std::string one = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // An empty string marks the end of the list, so anything behind it is not shown.
      if (one.empty())
        break;
      out += (out.empty() ? "" : "\\0") + one;
      if (end == std::string::npos)
        break;
      at = end + 1;
    }
    return out;
  }
  case reg::kRegDword:
  case reg::kRegQword: {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(plat::le_n(v.data.data(), v.data.size())));
    // The data must have exactly the width of its type, four or eight bytes; otherwise no number
    // is shown.
    return v.data.size() == (v.type == reg::kRegDword ? 4u : 8u) ? buf : "(invalid)";
  }
  default: {
    std::string out;
    char buf[4];
    for (uint8_t b : v.data) {
      std::snprintf(buf, sizeof buf, "%02X", b);
      out += buf;
    }
    return out;
  }
  }
}

struct Options {
  std::optional<std::string> name; // /v name, or "" for /ve
  bool all_values = false;         // /va
  // Kept as typed; Add alone looks it up in kTypes.
  std::string type = "REG_SZ";
  // Unset and empty differ: Add refuses /d without a value name even when its text is empty.
  std::optional<std::string> data;
  bool force = false;
};

// Options may come in any order, and a repeated one overrides the earlier. An option with an
// argument takes the next word unseen, so "/d /f" stores "/f" as data and does not set force. As
// the last word, /v, /t or /d is a syntax error.
std::optional<Options> parse_options(const std::vector<std::string> &a, std::string &why) {
  Options o;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i];
    const bool has_next = i + 1 < a.size();
    if (iequals_windows(x, "/v") && has_next)
      o.name = a[++i];
    else if (iequals_windows(x, "/ve"))
      o.name = "";
    else if (iequals_windows(x, "/va"))
      o.all_values = true;
    else if (iequals_windows(x, "/t") && has_next)
      o.type = a[++i];
    else if (iequals_windows(x, "/d") && has_next)
      o.data = a[++i];
    else if (iequals_windows(x, "/f"))
      o.force = true;
    else {
      why = "Invalid syntax: " + x;
      return std::nullopt;
    }
  }
  return o;
}

int Load(const std::vector<std::string> &a) {
  if (a.size() != 2)
    return fail("reg load takes a key and a hive file.");
  auto k = split_key(a[0]);
  // A hive is loaded directly below a root, so the path must be a single name: "HKLM\Off" passes,
  // "HKLM\Off\Sub" does not.
  if (!k || k->path.empty() || k->path.find('\\') != std::string::npos)
    return fail("load: the key must be HKLM\\<name>: " + a[0]);
  if (auto st = reg::load_hive(k->root, k->path, a[1]); !st)
    return fail("load of " + a[1] + " at " + a[0] + " failed: " + st.error().text());
  return done();
}

int Unload(const std::vector<std::string> &a) {
  if (a.size() != 1)
    return fail("reg unload takes one key.");
  auto k = split_key(a[0]);
  if (!k || k->path.empty())
    return fail("unload: the key must be HKLM\\<name>: " + a[0]);
  if (auto st = reg::unload_hive(k->root, k->path); !st)
    return fail("unload of " + a[0] + " failed: " + st.error().text());
  return done();
}

// Type and data are checked before the key is created, so a mistyped value leaves no new key
// behind.
int Add(const KeyName &k, const Options &o) {
  uint32_t type = reg::kRegNone;
  // A separate flag is needed because REG_NONE, the starting value of type, is itself a valid
  // choice.
  bool known = false;
  for (const auto &t : kTypes)
    if (iequals_windows(o.type, t.name)) {
      type = t.type;
      known = true;
    }
  if (!known)
    return fail("add: the type " + o.type + " is not known.");
  if (o.data && !o.name)
    return fail("add: /d needs /v or /ve.");
  // Without /d the empty text is converted: a REG_DWORD becomes 0, a REG_SZ just its terminator.
  auto bytes = value_bytes(type, o.data.value_or(""));
  if (!bytes)
    return fail("add: \"" + o.data.value_or("") + "\" is no " + o.type + " value.");
  auto key = reg::Key::create(k.root, k.path);
  if (!key)
    return fail("add: the key " + k.root_text + "\\" + k.path +
                " cannot be opened: " + key.error().text());
  // Without /v or /ve, creating the key was the whole job.
  if (!o.name)
    return done();
  // A value found here means the key existed before too, so refusing at this point leaves the
  // registry as it was.
  if (!o.force && key->query_value(*o.name))
    return fail("add: the value " + *o.name + " exists and /f was not given; nothing changed.");
  if (auto st = key->set_value(*o.name, type, *bytes); !st)
    return fail("add of the value " + *o.name + " failed: " + st.error().text());
  return done();
}

int Query(const KeyName &k, const Options &o) {
  auto key = reg::Key::open(k.root, k.path);
  if (!key)
    return fail("query: the system was unable to find the key " + k.root_text + "\\" + k.path +
                ".");
  auto values = key->values();
  if (!values)
    return fail("query of " + k.path + " failed: " + values.error().text());
  bool found = false;
  std::printf("\n%s\\%s\n", k.root_text.c_str(), k.path.c_str());
  for (const auto &v : *values) {
    if (o.name && !iequals_windows(*o.name, v.name))
      continue;
    found = true;
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
                type_name(v.type).c_str(), value_text(v).c_str());
  }
  // A named value that is missing is an error, while a key without values is still a successful
  // query.
  if (o.name && !found)
    return fail("query: the system was unable to find the value " + *o.name + ".");
  // Subkeys belong to the listing of a whole key only; their names are printed, not their values.
  if (!o.name) {
    auto subkeys = key->subkeys();
    if (subkeys)
      for (const auto &s : *subkeys)
        std::printf("\n%s\\%s\\%s", k.root_text.c_str(), k.path.c_str(), s.c_str());
    std::printf("\n");
  }
  return 0;
}

int Delete(const KeyName &k, const Options &o) {
  if (!o.force)
    return fail("delete: /f is needed, as no one is there to confirm; nothing changed.");
  // A name wins over /va: with both given, just the named value is deleted.
  if (o.name || o.all_values) {
    auto key = reg::Key::open(k.root, k.path, reg::Access::ReadWrite);
    if (!key)
      return fail("delete: the key " + k.path + " cannot be opened: " + key.error().text());
    if (o.name) {
      if (auto st = key->delete_value(*o.name); !st)
        return fail("delete of the value " + *o.name + " failed: " + st.error().text());
      return done();
    }
    // The list is read before the first deletion. The first failure ends the loop, and values
    // already deleted are not restored.
    auto values = key->values();
    if (!values)
      return fail("delete of the values failed: " + values.error().text());
    for (const auto &v : *values)
      if (auto st = key->delete_value(v.name); !st)
        return fail("delete of the value " + v.name + " failed: " + st.error().text());
    return done();
  }
  // Stands after the value branch, so values directly in a root can be deleted, but a bare "HKLM"
  // never reaches delete_tree.
  if (k.path.empty())
    return fail("delete: a root is not deleted.");
  if (auto st = reg::delete_tree(k.root, k.path); !st)
    return fail("delete of the key " + k.path + " failed: " + st.error().text());
  return done();
}

// load and unload get their words raw and check the count themselves; the other three share
// split_key and parse_options.
int Run(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return fail("no operation was given.");
  const std::string op = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (iequals_windows(op, "load"))
    return Load(rest);
  if (iequals_windows(op, "unload"))
    return Unload(rest);
  // Checked before the key is looked at, so an unknown operation is named as such; it also leaves
  // delete as the only case for the last return.
  const bool known =
      iequals_windows(op, "add") || iequals_windows(op, "query") || iequals_windows(op, "delete");
  if (!known)
    return fail("the operation " + op + " is not available here; nothing changed.");
  if (rest.empty())
    return fail(op + " needs a key.");
  auto k = split_key(rest[0]);
  if (!k)
    return fail(op + ": the root of " + rest[0] + " is not HKLM or HKCU.");
  std::string why;
  auto o = parse_options({rest.begin() + 1, rest.end()}, why);
  if (!o)
    return fail(op + ": " + why);
  if (iequals_windows(op, "add"))
    return Add(*k, *o);
  if (iequals_windows(op, "query"))
    return Query(*k, *o);
  return Delete(*k, *o);
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
