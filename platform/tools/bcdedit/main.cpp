// bcdedit: the stand-in for Windows' boot configuration editor, over the machine's system
// store (HKLM "BCD00000000" of its registry) or a store file named with "/store <file>".
//
// Commands, each with the system tool's words (matched without regard to case):
//   /create [{id}] /d "<description>" /application osloader | /device
//   /set <id> <element> <value>        (device, osdevice, path, systemroot, detecthal, winpe,
//                                       testsigning, ramdisksdidevice, ramdisksdipath,
//                                       recoverysequence with one identifier, ...)
//   /delete <id> [/cleanup] [/f]
//   /bootsequence <id>... [/addfirst | /addlast | /remove]
//   /displayorder <id>... [/addfirst | /addlast | /remove]
//   /default <id>    /timeout <seconds>    /enum [<id> | all] [/v]
// Identifiers are GUIDs in braces or {bootmgr}, {default}, {current} (the boot manager's
// default entry), {ramdiskoptions}. Devices: partition=X: and ramdisk=[X:]\path,{options}.
//
// Exit codes: 0 done ("The operation completed successfully."); 1 refused or failed, with a
// line on standard error naming the operation and why. A failed command leaves a store file
// as it was: the checks come before the first change, and a file is written only after the
// whole command succeeded.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/guid.h"
#include "platform/main_guard.h"
#include "platform/text.h"
#include "platform/tools/bcdedit/bcd_store.h"

namespace {

using bcdedit::Store;
using plat::text::iequals_windows;
namespace reg = plat::registry;

// Takes a command line apart and carries out one command on one store. Run removes /store and its
// file name, opens the store and passes the remaining words to the command's handler. Handlers
// turn aliases into canonical identifiers with resolve, check what they were given, and then work
// through the Store's methods. A handler that changes something reports success after close has
// returned; leaving early lets the Store destructor drop a file's working copy. /default and
// /timeout are rewritten as calls to Set on the boot manager.
constexpr int kFailed = 1;

// operation completes the sentence on standard error, as in "to set an element value". The exit
// code is the result, so a handler can end with return fail(...).
int fail(const std::string &operation, const std::string &why) {
  std::fprintf(stderr, "An error occurred while attempting %s.\n%s\n", operation.c_str(),
               why.c_str());
  return kFailed;
}

int done() {
  std::printf("The operation completed successfully.\n");
  return 0;
}

bool is_switch(const std::string &a, const char *name) { return iequals_windows(a, name); }

// The element data of `value` for element `type`, with its registry type.
plat::Result<std::pair<uint32_t, std::vector<uint8_t>>> element_data(uint32_t type,
                                                                     const std::string &value) {
  using F = bcdedit::ElementFormat;
  switch (bcdedit::element_format(type)) {
  case F::Device: {
    auto d = bcdedit::parse_device(value);
    if (!d)
      return d.error();
    return std::make_pair(reg::kRegBinary, *d);
  }
  case F::Boolean: {
    int flag = -1;
    for (const char *yes : {"yes", "on", "true", "1"})
      if (iequals_windows(value, yes))
        flag = 1;
    for (const char *no : {"no", "off", "false", "0"})
      if (iequals_windows(value, no))
        flag = 0;
    if (flag < 0)
      return plat::fail(plat::kInvalidParameter, "a boolean takes Yes or No: " + value);
    return std::make_pair(reg::kRegBinary, std::vector<uint8_t>{static_cast<uint8_t>(flag)});
  }
  case F::Integer: {
    uint64_t n = 0;
    try {
      size_t used = 0;
      // Base 0 takes 30 and 0x1e alike, and reads a leading zero as octal, so 010 is 8. used shows
      // trailing text: 30s stops at 2 of 3 characters. stoull would turn -1 into the largest
      // 64-bit value, hence the test for a minus; the throw joins these cases to stoull's own
      // exceptions.
      n = std::stoull(value, &used, 0);
      if (used != value.size() || value.empty() || value[0] == '-')
        throw 0;
    } catch (...) {
      return plat::fail(plat::kInvalidParameter, "an integer is needed: " + value);
    }
    std::vector<uint8_t> b(8, 0);
    plat::put_le64(b.data(), n);
    return std::make_pair(reg::kRegBinary, b);
  }
  case F::Object: {
    // An alias such as {default} is not resolved here, so the value must be the 38-character
    // identifier itself, braces included. format_guid stores it in one spelling, whatever case was
    // typed.
    auto g = plat::parse_guid(value);
    if (!g || value.size() != 38)
      return plat::fail(plat::kInvalidParameter, "an identifier is needed: " + value);
    return std::make_pair(reg::kRegSz, plat::text::utf8_to_utf16le(plat::format_guid(*g, false) +
                                                                   std::string(1, '\0')));
  }
  case F::ObjectList: {
    // One identifier, as "/set {current} recoverysequence {id}" gives it.
    auto g = plat::parse_guid(value);
    if (!g || value.size() != 38)
      return plat::fail(plat::kInvalidParameter, "an identifier is needed: " + value);
    // Two terminators, one for the identifier and one for the list, give the same bytes as
    // set_list with one entry.
    return std::make_pair(
        reg::kRegMultiSz,
        plat::text::utf8_to_utf16le(plat::format_guid(*g, false) + std::string(2, '\0')));
  }
  case F::String:
    return std::make_pair(reg::kRegSz, plat::text::utf8_to_utf16le(value + std::string(1, '\0')));
  default:
    return plat::fail(plat::kNotSupported,
                      "elements of type " + bcdedit::element_name(type) + " are not set here");
  }
}

int Create(Store &store, const std::vector<std::string> &a) {
  std::string id, description;
  uint32_t type = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // The test for a following word keeps a[++i] in range; a /d at the end falls through to the
    // invalid-parameter answer.
    if (is_switch(a[i], "/d") && i + 1 < a.size())
      description = a[++i];
    else if (is_switch(a[i], "/application") && i + 1 < a.size()) {
      if (!iequals_windows(a[++i], "osloader"))
        return fail("to create an entry", "only osloader applications are made here");
      type = bcdedit::kTypeOsLoader;
    } else if (is_switch(a[i], "/device"))
      type = bcdedit::kTypeDeviceOptions;
    else if (id.empty() && !a[i].empty() && a[i][0] == '{')
      id = a[i];
    else
      return fail("to create an entry", "the parameter " + a[i] + " is not valid");
  }
  // type stays 0 until /application or /device sets it. A device options object may go without a
  // description, and create then writes no description element.
  if (type == 0 || (type == bcdedit::kTypeOsLoader && description.empty()))
    return fail("to create an entry", "/create needs /d with /application osloader, or /device");
  if (id.empty()) {
    auto g = plat::new_guid();
    if (!g)
      return fail("to create an entry", "no new identifier could be made");
    id = plat::format_guid(*g, false);
  }
  // resolve lets an alias be created as well: {ramdiskoptions} becomes its fixed identifier. A
  // generated identifier passes through unchanged.
  auto canonical = store.resolve(id);
  if (!canonical)
    return fail("to create an entry", canonical.error().text());
  if (auto st = store.create(*canonical, type, description); !st)
    return fail("to create the entry " + *canonical, st.error().text());
  // close comes before the message, because a store file is replaced there and that step can fail.
  if (auto st = store.close(); !st)
    return fail("to write the store", st.error().text());
  std::printf("The entry %s was successfully created.\n", canonical->c_str());
  return 0;
}

int Set(Store &store, const std::vector<std::string> &a) {
  if (a.size() != 3)
    return fail("to set an element value", "/set takes an identifier, an element and a value");
  auto id = store.resolve(a[0]);
  if (!id)
    return fail("to set an element value", id.error().text());
  auto element = bcdedit::element_by_name(a[1]);
  if (!element)
    return fail("to set an element value", "the element " + a[1] + " is not known here");
  // The value is converted before set_element, so a bad one is refused with the store untouched.
  // Whether the object exists is left to set_element.
  auto data = element_data(element->type, a[2]);
  if (!data)
    return fail("to set the element " + a[1], data.error().text());
  if (auto st = store.set_element(*id, element->type, data->first, data->second); !st)
    return fail("to set the element " + a[1], st.error().text());
  if (auto st = store.close(); !st)
    return fail("to write the store", st.error().text());
  return done();
}

int Delete(Store &store, const std::vector<std::string> &a) {
  std::string id;
  for (const auto &x : a) {
    // Both switches are accepted without effect: Store::remove takes the entry out of the lists in
    // either case.
    if (is_switch(x, "/cleanup") || is_switch(x, "/f"))
      continue;
    if (!id.empty())
      return fail("to delete an entry", "the parameter " + x + " is not valid");
    id = x;
  }
  auto canonical = store.resolve(id);
  if (!canonical)
    return fail("to delete an entry", canonical.error().text());
  // A plain comparison is enough: resolve gives the lower-case form, so {bootmgr} and its GUID
  // written out in either case both stop here.
  if (*canonical == bcdedit::kBootMgrId)
    return fail("to delete an entry", "the boot manager is not deleted");
  if (auto st = store.remove(*canonical); !st)
    return fail("to delete the entry " + *canonical, st.error().text());
  if (auto st = store.close(); !st)
    return fail("to write the store", st.error().text());
  return done();
}

// /bootsequence and /displayorder.
int List(Store &store, uint32_t type, const char *what, const std::vector<std::string> &a) {
  // Without a switch the given identifiers become the whole list; with several, the last one
  // decides what is done to it.
  enum { Replace, AddFirst, AddLast, Remove } mode = Replace;
  std::vector<std::string> ids;
  for (const auto &x : a) {
    if (is_switch(x, "/addfirst"))
      mode = AddFirst;
    else if (is_switch(x, "/addlast"))
      mode = AddLast;
    else if (is_switch(x, "/remove"))
      mode = Remove;
    else {
      auto id = store.resolve(x);
      if (!id)
        return fail(std::string("to change the ") + what, id.error().text());
      if (mode != Remove && !store.exists(*id))
        return fail(std::string("to change the ") + what, "the entry " + *id + " was not found");
      ids.push_back(*id);
    }
  }
  if (ids.empty())
    return fail(std::string("to change the ") + what, "no identifier was given");
  if (!store.exists(bcdedit::kBootMgrId))
    return fail(std::string("to change the ") + what, "the store has no boot manager");
  auto list = store.list(bcdedit::kBootMgrId, type);
  auto drop = [&](const std::string &id) {
    std::erase_if(list, [&](const std::string &y) { return iequals_windows(y, id); });
  };
  if (mode == Replace) {
    list = ids;
  } else if (mode == Remove) {
    for (const auto &id : ids)
      drop(id);
  } else {
    // Old places go first, so an entry already listed moves instead of appearing twice. With the
    // list a, b, c, /addfirst c leaves a, b and then gives c, a, b. Several identifiers keep the
    // order they were typed in.
    for (const auto &id : ids)
      drop(id);
    list.insert(mode == AddFirst ? list.begin() : list.end(), ids.begin(), ids.end());
  }
  if (auto st = store.set_list(bcdedit::kBootMgrId, type, list); !st)
    return fail(std::string("to change the ") + what, st.error().text());
  if (auto st = store.close(); !st)
    return fail("to write the store", st.error().text());
  return done();
}

int Enum(Store &store, const std::vector<std::string> &a) {
  std::string which;
  // The last word other than /v is used; /v itself changes nothing, since describe has a single
  // form of listing.
  for (const auto &x : a)
    if (!is_switch(x, "/v"))
      which = x;
  std::vector<std::string> ids;
  if (which.empty() || iequals_windows(which, "all") || iequals_windows(which, "active")) {
    ids = store.objects();
  } else {
    auto id = store.resolve(which);
    if (!id)
      return fail("to list the entry " + which, id.error().text());
    // describe prints a heading even for an object that is not there, so that case is ruled out
    // first.
    if (!store.exists(*id))
      return fail("to list the entry " + which, "the entry " + *id + " was not found");
    ids.push_back(*id);
  }
  for (const auto &id : ids)
    std::printf("\n%s", bcdedit::describe(store, id).c_str());
  // There is no close, as nothing was changed; the destructor discards a store file's working
  // copy.
  return 0;
}

int Run(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string store_path;
  // The first /store is taken out with its file name wherever it stands, before the command is
  // read: /store f /enum all leaves /enum all. Without one, store_path stays empty, which open
  // takes as the system store.
  for (size_t i = 0; i < args.size(); ++i) {
    if (is_switch(args[i], "/store")) {
      if (i + 1 >= args.size())
        return fail("to open the store", "/store needs a file name");
      store_path = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (args.empty())
    return fail("a command", "no command was given");
  const std::string command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // The store is opened before the command word is looked at, so a store that cannot be opened is
  // reported first, even for an unknown command.
  auto store = Store::open(store_path);
  if (!store)
    return fail("to open the store", store.error().text());
  if (is_switch(command, "/create"))
    return Create(*store, rest);
  if (is_switch(command, "/set"))
    return Set(*store, rest);
  if (is_switch(command, "/delete"))
    return Delete(*store, rest);
  if (is_switch(command, "/bootsequence"))
    return List(*store, 0x24000002, "boot sequence", rest);
  if (is_switch(command, "/displayorder"))
    return List(*store, 0x24000001, "display order", rest);
  if (is_switch(command, "/enum"))
    return Enum(*store, rest);
  // With another number of words this test fails and the command ends in the refusal at the
  // bottom.
  if (is_switch(command, "/default") && rest.size() == 1)
    return Set(*store, {"{bootmgr}", "default", rest[0]});
  if (is_switch(command, "/timeout") && rest.size() == 1)
    return Set(*store, {"{bootmgr}", "timeout", rest[0]});
  return fail("the command " + command, "this command is not available here; nothing changed");
}

} // namespace

int main(int argc, char **argv) { return plat::run_main(argc, argv, Run); }
