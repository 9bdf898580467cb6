// Tests of the registry: names, byte rules, access, errors, processes at once, hive files.
#include "platform/registry.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/text.h"
#include "testing/disk_image.h"
#include "testing/hive_writer.h"

namespace fs = std::filesystem;
using namespace plat::registry;

namespace {

// Each int is cut to its low eight bits, so characters and hex numbers can stand side by side in
// one list. A number above 255 would lose its upper bits without notice.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Each test gets a machine folder of its own, so it starts with an empty registry, and runs
// as administrator unless it says otherwise.
class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The old value is copied into a string at once, because the pointer from getenv may go stale
    // when setenv replaces the variable below.
    const char *old = std::getenv("DUPLORA_MACHINE");
    if (old)
      old_machine_ = old;
    dir_ = fixture::fresh_dir(std::string("registry_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The temporary stream is destroyed at the end of this statement, so machine.json is complete
    // and closed before the machine is looked up again.
    std::ofstream(dir_ / "machine.json") << "{}";
    setenv("DUPLORA_MACHINE", dir_.c_str(), 1);
    // Comes after setenv, so that whatever asks for the machine next finds the new folder.
    plat::reset_machine();
    set_admin_override(true);
  }
  // Undoes SetUp. The override goes back to nullopt, not to false, so neither answer stays forced,
  // and the reset comes last so that the next lookup sees the restored variable.
  void TearDown() override {
    set_admin_override(std::nullopt);
    if (old_machine_)
      setenv("DUPLORA_MACHINE", old_machine_->c_str(), 1);
    else
      unsetenv("DUPLORA_MACHINE");
    plat::reset_machine();
  }

  // For keys a test needs but does not examine. The check cannot be ASSERT_TRUE, because a fatal
  // assertion only compiles in a function returning void; a failure is reported with the path and
  // the error text.
  Key create(Root root, std::string_view path) {
    auto k = Key::create(root, path);
    EXPECT_TRUE(k.ok()) << path << ": " << (k.ok() ? "" : k.error().text());
    return std::move(k).value();
  }

  fs::path dir_;
  // Empty when the variable was not set before the test; TearDown then removes it instead of
  // restoring it.
  std::optional<std::string> old_machine_;
};

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  auto k = Key::create(Root::LocalMachine, "SOFTWARE\\Pellucor\\Duplora");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_TRUE(k->created());
  // One trailing backslash is accepted, while ErrorNumbers gets 161 for a leading one or an empty
  // part. That created() is false shows this found the key above and did not make a second one.
  auto again = Key::create(Root::LocalMachine, "software\\PELLUCOR\\duplora\\");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created());

  auto sw = Key::open(Root::LocalMachine, "Software");
  ASSERT_TRUE(sw.ok());
  // A single entry in its first spelling shows that reaching the key as PELLUCOR neither added a
  // twin nor renamed it.
  EXPECT_EQ(*sw->subkeys(), std::vector<std::string>{"Pellucor"});

  ASSERT_TRUE(k->set_dword("InstallMode", 3).ok());
  // A failed read becomes 0, which is not the expected 3, so one comparison catches both an error
  // and a wrong number. Later checks use value_or the same way.
  EXPECT_EQ(again->get_dword("INSTALLMODE").value_or(0), 3u);
  // Overwriting through another spelling keeps the first spelling and the place.
  ASSERT_TRUE(k->set_string("Second", "x").ok());
  ASSERT_TRUE(again->set_dword("installmode", 4).ok());
  auto vals = k->values();
  ASSERT_TRUE(vals.ok());
  // Three writes but two values: the third replaced the data of the first, so index 0 is still
  // InstallMode and now holds 4 as four bytes, low byte first.
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_EQ((*vals)[0].name, "InstallMode");
  EXPECT_EQ((*vals)[0].data, bytes({4, 0, 0, 0}));
  EXPECT_EQ((*vals)[1].name, "Second");

  // Beyond ASCII: the Windows upper-casing rule, not byte equality.
  auto de = create(Root::CurrentUser, "\xC3\x84rger\\\xD0\xB4\xD0\xB8\xD1\x81\xD0\xBA");
  // The same path with the case of its letters swapped. What is written through one handle as n
  // must be found through the other as N.
  auto de2 = Key::open(Root::CurrentUser, "\xC3\xA4RGER\\\xD0\x94\xD0\x98\xD0\xA1\xD0\x9A");
  ASSERT_TRUE(de2.ok());
  ASSERT_TRUE(de.set_dword("n", 1).ok());
  EXPECT_EQ(de2->get_dword("N").value_or(0), 1u);
  // Dotless i is not I, sharp s is not SS.
  EXPECT_EQ(Key::open(Root::CurrentUser, "\xC3\x84rger\\d\xC4\xB1sk").error().code, 2u);
  // The last letter is written as a hex escape of its own, because a plain e or E is a hex digit
  // and would be swallowed by the escape before it.
  create(Root::CurrentUser, "Stra\xC3\x9F\x65");
  EXPECT_EQ(Key::open(Root::CurrentUser, "STRASSE").error().code, 2u);
  EXPECT_TRUE(Key::open(Root::CurrentUser, "STRA\xC3\x9F\x45").ok());
}

// Subkeys and values follow different rules: subkeys come sorted without regard to case, values in
// the order they were first set. The subkey names mix cases so that a plain byte sort, which gives
// Beta, Delta, alpha, gamma, would fail.
TEST_F(RegistryTest, EnumerationOrderAndEnds) {
  auto k = create(Root::CurrentUser, "Order");
  for (const char *name : {"gamma", "Beta", "alpha", "Delta"})
    ASSERT_TRUE(k.create_subkey(name).ok());
  const std::vector<std::string> sorted{"alpha", "Beta", "Delta", "gamma"};
  EXPECT_EQ(*k.subkeys(), sorted);
  for (uint32_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(k.enum_subkey(i).value_or(""), sorted[i]);
  // Four subkeys have the indexes 0 to 3, so 4 is the first one past the end and gives 259, the
  // number that ends an enumeration loop.
  EXPECT_EQ(k.enum_subkey(4).error().code, 259u);

  for (const char *name : {"z", "", "A", "m"})
    ASSERT_TRUE(k.set_dword(name, 1).ok());
  // The empty name is an entry like the others and keeps its place, here index 1.
  const std::vector<std::string> inserted{"z", "", "A", "m"};
  for (uint32_t i = 0; i < inserted.size(); ++i) {
    auto v = k.enum_value(i);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->name, inserted[i]);
  }
  EXPECT_EQ(k.enum_value(4).error().code, 259u);
  ASSERT_TRUE(k.delete_value("A").ok());
  // With A gone from index 2, m moves down from 3 to 2. Indexes have no gaps, so a loop that
  // deletes while counting up would skip values.
  EXPECT_EQ(k.enum_value(2).value_or(NamedValue{}).name, "m");
}

// The bytes go in and come out exactly, and the typed getters read them as Windows' callers
// would.
TEST_F(RegistryTest, ByteRules) {
  auto k = create(Root::CurrentUser, "Bytes");
  // Each row is stored raw, read back raw and only then read as a string, which keeps what is
  // stored apart from how it is interpreted.
  struct Case {
    const char *name;
    uint32_t type;
    std::vector<uint8_t> data;
    const char *as_string; // get_string result, nullptr: 1630
  } cases[] = {
      {"sz_terminated", kRegSz, bytes({'a', 0, 'b', 0, 0, 0}), "ab"},
      {"sz_unterminated", kRegSz, bytes({'a', 0, 'b', 0}), "ab"},
      {"sz_odd", kRegSz, bytes({'a', 0, 'b', 0, 'c'}), "ab"},
      {"sz_embedded_nul", kRegSz, bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), "a"},
      {"sz_empty", kRegSz, {}, ""},
      {"sz_one_byte", kRegSz, bytes({'a'}), ""},
      {"expand", kRegExpandSz, bytes({'%', 0, 'X', 0, '%', 0, 0, 0}), "%X%"},
      {"sz_utf16", kRegSz, bytes({0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}),
       "\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"binary_odd", kRegBinary, bytes({1, 2, 3}), nullptr},
      {"none", kRegNone, {}, nullptr},
      {"odd_type", 0x12345678, bytes({9}), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(k.set_value(c.name, c.type, c.data).ok());
    // No row holds 99 bytes, so a query that leaves needed alone cannot pass, not even for the
    // empty rows, where 0 is right.
    size_t needed = 99;
    auto v = k.query_value(c.name, std::nullopt, &needed);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->type, c.type);
    EXPECT_EQ(v->data, c.data);
    EXPECT_EQ(needed, c.data.size());
    // The type decides whether there is an answer at all: empty kRegSz data gives an empty string,
    // empty kRegNone data an error. Reading stops at the first zero unit or at the end of the
    // data, and half a unit is dropped, so a 0 b 0 c gives ab and a lone byte gives nothing.
    auto s = k.get_string(c.name);
    if (c.as_string)
      EXPECT_EQ(s.value_or("<error>"), c.as_string);
    else
      EXPECT_EQ(s.error().code, plat::kUnsupportedType);
  }

  // A buffer one byte short: 234 with the size needed; exactly large enough: the bytes.
  const auto eight = bytes({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(k.set_value("bin8", kRegBinary, eight).ok());
  size_t needed = 0;
  auto short_read = k.query_value("bin8", 7, &needed);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().code, 234u);
  // The failed query also leaves its number here, so this is checked before another registry call
  // is made.
  EXPECT_EQ(plat::last_error(), 234u);
  // The full size, not the one byte that was lacking, so a caller can pass it straight back as the
  // buffer size, as the next query does with 8.
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(k.query_value("bin8", 8).value_or(Value{}).data, eight);
  // A buffer of zero bytes is enough for an empty value. sz_odd holds five bytes, so four are too
  // few: the size is compared in raw bytes, even where a string read would drop the fifth.
  EXPECT_TRUE(k.query_value("sz_empty", 0).ok());
  EXPECT_EQ(k.query_value("sz_odd", 4).error().code, 234u);

  // Strings are stored with exactly one terminating NUL unit.
  ASSERT_TRUE(k.set_string("s", "\xC3\xA9t\xC3\xA9").ok());
  // Five bytes of UTF-8 for three characters become three 16-bit units and the terminator, eight
  // bytes in all, low byte first.
  EXPECT_EQ(k.query_value("s")->data, bytes({0xE9, 0, 't', 0, 0xE9, 0, 0, 0}));
  ASSERT_TRUE(k.set_string("e", "%SystemRoot%", kRegExpandSz).ok());
  // The type is only a mark on the value. Nothing is expanded on reading, as the %X% row above
  // shows.
  EXPECT_EQ(k.query_value("e")->type, kRegExpandSz);
  // The length is given because a view made from the literal alone would stop at the NUL and hide
  // the character that must be refused.
  EXPECT_EQ(k.set_string("bad", std::string_view("a\0b", 3)).error().code, 87u);

  // DWORD and QWORD: little-endian, exact size, exact type.
  ASSERT_TRUE(k.set_dword("d", 0x11223344).ok());
  EXPECT_EQ(k.query_value("d")->data, bytes({0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(k.get_dword("d").value_or(0), 0x11223344u);
  ASSERT_TRUE(k.set_qword("q", 0x0102030405060708ull).ok());
  EXPECT_EQ(k.query_value("q")->data.size(), 8u);
  EXPECT_EQ(k.get_qword("q").value_or(0), 0x0102030405060708ull);
  // The right type with the wrong length is kDatatypeMismatch; the wrong type is kUnsupportedType
  // whatever the length. Nothing is widened either: get_qword refuses the DWORD d.
  ASSERT_TRUE(k.set_value("d3", kRegDword, bytes({1, 2, 3})).ok());
  EXPECT_EQ(k.get_dword("d3").error().code, plat::kDatatypeMismatch);
  EXPECT_EQ(k.get_dword("bin8").error().code, plat::kUnsupportedType);
  EXPECT_EQ(k.get_qword("d").error().code, plat::kUnsupportedType);
  EXPECT_EQ(k.get_dword("missing").error().code, 2u);

  // Multi-strings: an empty string ends the list; the final terminators may be missing.
  ASSERT_TRUE(k.set_multi_string("m", {"one", "\xE6\x97\xA5"}).ok());
  // Every string brings its own zero unit and one more closes the list: 8 bytes for the first, 4
  // for the second and 2 for the end make 14.
  EXPECT_EQ(k.query_value("m")->data,
            bytes({'o', 0, 'n', 0, 'e', 0, 0, 0, 0xE5, 0x65, 0, 0, 0, 0}));
  EXPECT_EQ(*k.get_multi_string("m"), (std::vector<std::string>{"one", "\xE6\x97\xA5"}));
  ASSERT_TRUE(k.set_multi_string("m0", {}).ok());
  EXPECT_EQ(k.query_value("m0")->data, bytes({0, 0}));
  EXPECT_TRUE(k.get_multi_string("m0")->empty());
  // Stored like this, the empty string in the middle would read as the end of the list and b would
  // be lost, so the setter refuses it.
  EXPECT_EQ(k.set_multi_string("mbad", {"a", "", "b"}).error().code, 87u);
  // set_value does not look at the contents, so it can store what set_multi_string refuses. The
  // reader stops at the empty string and never reaches b.
  ASSERT_TRUE(k.set_value("mraw", kRegMultiSz, bytes({'a', 0, 0, 0, 0, 0, 'b', 0})).ok());
  EXPECT_EQ(*k.get_multi_string("mraw"), std::vector<std::string>{"a"});
  // Seven bytes: b has no terminator and half a unit follows it. The reader keeps b and drops the
  // odd byte.
  ASSERT_TRUE(k.set_value("mopen", kRegMultiSz, bytes({'a', 0, 0, 0, 'b', 0, 'c'})).ok());
  EXPECT_EQ(*k.get_multi_string("mopen"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k.get_multi_string("s").error().code, plat::kUnsupportedType);
}

TEST_F(RegistryTest, ErrorNumbers) {
  // Creates Err as well, which the row about deleting a key with subkeys relies on.
  auto k = create(Root::CurrentUser, "Err\\Child");
  // The calls run from top to bottom while the array is being filled; the loop afterwards only
  // compares numbers. The refused deletes must leave k usable for the rows after them.
  struct Case {
    const char *what;
    uint32_t code;
    uint32_t got;
  } cases[] = {
      {"open missing", 2, Key::open(Root::CurrentUser, "Err\\Nope").error().code},
      {"open under missing", 2, Key::open(Root::CurrentUser, "Nope\\Err").error().code},
      {"leading backslash", 161, Key::open(Root::CurrentUser, "\\Err").error().code},
      {"empty part", 161, Key::create(Root::CurrentUser, "Err\\\\X").error().code},
      {"name too long", 87, Key::create(Root::CurrentUser, std::string(256, 'k')).error().code},
      {"query missing", 2, k.query_value("nothing").error().code},
      {"delete missing value", 2, k.delete_value("nothing").error().code},
      {"delete key with subkeys", 5, delete_key(Root::CurrentUser, "Err").error().code},
      {"delete missing key", 2, delete_key(Root::CurrentUser, "Err\\Nope").error().code},
      {"delete root", 5, delete_key(Root::CurrentUser, "").error().code},
      {"value name too long", 87, k.set_dword(std::string(16384, 'v'), 1).error().code},
      {"value name with NUL", 87, k.set_dword(std::string("a\0b", 3), 1).error().code},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.code) << c.what;
  // The longest names allowed, 255 for a key and 16383 for a value, each one shorter than the
  // length refused in the table.
  EXPECT_TRUE(Key::create(Root::CurrentUser, std::string(255, 'k')).ok());
  EXPECT_TRUE(k.set_dword(std::string(16383, 'v'), 1).ok());

  // A read-only handle changes nothing.
  auto ro = Key::open(Root::CurrentUser, "Err");
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->set_dword("x", 1).error().code, 5u);
  EXPECT_EQ(ro->delete_value("x").error().code, 5u);
  EXPECT_EQ(ro->create_subkey("New").error().code, 5u);
  EXPECT_TRUE(ro->create_subkey("Child").ok()); // opening an existing one is fine

  // A handle outlives its key: 1018, also when a key of the same name comes back.
  ASSERT_TRUE(delete_key(Root::CurrentUser, "Err\\Child").ok());
  EXPECT_EQ(k.set_dword("x", 1).error().code, plat::kKeyDeleted);
  EXPECT_EQ(k.values().error().code, plat::kKeyDeleted);
  create(Root::CurrentUser, "Err\\Child");
  // Neither the old key nor the new one has a value x, so a handle that looked its path up again
  // would answer 2 here.
  EXPECT_EQ(k.get_dword("x").error().code, plat::kKeyDeleted);

  // delete_tree takes everything; emptying a key keeps the key.
  auto t = create(Root::CurrentUser, "Tree\\A\\B\\C");
  ASSERT_TRUE(t.set_dword("deep", 1).ok());
  auto tree = create(Root::CurrentUser, "Tree");
  ASSERT_TRUE(tree.set_dword("top", 1).ok());
  // The empty path means the handle's own key, which is emptied but not removed.
  ASSERT_TRUE(tree.delete_subtree("").ok());
  EXPECT_TRUE(tree.subkeys()->empty());
  EXPECT_TRUE(tree.values()->empty());
  EXPECT_TRUE(Key::open(Root::CurrentUser, "Tree").ok());
  create(Root::CurrentUser, "Tree\\A\\B");
  // Given a path, the named key goes too, and the name is matched without regard to case.
  ASSERT_TRUE(delete_tree(Root::CurrentUser, "TREE").ok());
  EXPECT_EQ(Key::open(Root::CurrentUser, "Tree").error().code, 2u);
}

TEST_F(RegistryTest, LocalMachineNeedsAdministrator) {
  auto hklm = create(Root::LocalMachine, "SOFTWARE\\Pellucor");
  ASSERT_TRUE(hklm.set_dword("v", 1).ok());
  // hklm was opened for writing before this switch. Its writes fail now and work again at the end,
  // so the right is checked when the write happens and is not stored in the handle.
  set_admin_override(false);
  EXPECT_EQ(Key::create(Root::LocalMachine, "SOFTWARE\\Other").error().code, 5u);
  EXPECT_EQ(Key::open(Root::LocalMachine, "SOFTWARE\\Pellucor", Access::ReadWrite).error().code,
            5u);
  EXPECT_EQ(hklm.set_dword("v", 2).error().code, 5u);
  EXPECT_EQ(hklm.delete_value("v").error().code, 5u);
  EXPECT_EQ(delete_key(Root::LocalMachine, "SOFTWARE\\Pellucor").error().code, 5u);
  // The file does not exist, which gives an administrator 2. Getting 1314 shows that the right is
  // checked before the file.
  EXPECT_EQ(load_hive(Root::LocalMachine, "X", dir_ / "none").error().code, 1314u);
  // Reading stays open to everyone, and the user's own tree stays writable.
  auto ro = Key::open(Root::LocalMachine, "software\\pellucor");
  ASSERT_TRUE(ro.ok());
  // Still 1, so neither the refused write nor the refused delete touched the value.
  EXPECT_EQ(ro->get_dword("v").value_or(0), 1u);
  EXPECT_TRUE(Key::create(Root::CurrentUser, "Software\\Pellucor").ok());
  set_admin_override(true);
  EXPECT_TRUE(hklm.set_dword("v", 2).ok());
}

// Two processes writing the same key at the same time both succeed and nothing is lost.
TEST_F(RegistryTest, TwoProcessesWriteOneKey) {
  constexpr int kEach = 100;
  // Both processes fork before either touches the database, as SQLite requires.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // From here both processes run the same lines. Only the tag differs, so their value names never
  // collide and the total must be 200.
  const char *tag = pid == 0 ? "child" : "parent";
  int failures = 0;
  for (int i = 0; i < kEach; ++i) {
    // The key is created again in every round, so creating it is raced as well as writing to it.
    auto mine = Key::create(Root::CurrentUser, "Shared");
    if (!mine.ok() || !mine->set_dword(std::string(tag) + std::to_string(i), i).ok())
      ++failures;
  }
  // _exit ends the child without destructors or exit handlers, so it does not go on into TearDown
  // or report test results a second time.
  if (pid == 0)
    _exit(failures == 0 ? 0 : 1);
  int status = 0;
  // Waiting comes before counting, so that all of the child's writes are done.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed to write";
  EXPECT_EQ(failures, 0);
  auto k = create(Root::CurrentUser, "Shared");
  auto vals = k.values();
  ASSERT_TRUE(vals.ok());
  EXPECT_EQ(vals->size(), 2u * kEach);
  for (int i = 0; i < kEach; ++i) {
    // The stored numbers run from 0 to 99, so ~0u can only mean a failed read. A fallback of 0
    // would hide the loss of child0.
    EXPECT_EQ(k.get_dword("child" + std::to_string(i)).value_or(~0u), uint32_t(i));
    EXPECT_EQ(k.get_dword("parent" + std::to_string(i)).value_or(~0u), uint32_t(i));
  }
}

// A writer killed at an arbitrary point loses none of the values it was told were stored.
TEST_F(RegistryTest, KilledWriterLosesNothingCommitted) {
  constexpr int kAcks = 40;
  // The child sends a number through this pipe only after set_value has reported success, so each
  // number the parent reads names a value that must survive the kill.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto key = Key::create(Root::CurrentUser, "Crash");
    for (int i = 0; key.ok() && i < 100000; ++i) {
      // Sizes run from 1000 to 1006 and the fill byte follows i, so the parent can rebuild the
      // expected contents from the number alone.
      std::vector<uint8_t> data(1000 + i % 7, static_cast<uint8_t>(i));
      if (!key->set_value("v" + std::to_string(i), kRegBinary, data).ok())
        break;
      // A write this small reaches a pipe in one piece, so the parent never reads half a number.
      if (write(fds[1], &i, sizeof i) != sizeof i)
        break;
    }
    _exit(0);
  }
  // If the parent kept its copy of the write end open, its read below would wait for ever, instead
  // of seeing the end of the data, when the child stops early.
  close(fds[1]);
  int last = -1;
  for (int n = 0; n < kAcks; ++n)
    ASSERT_EQ(read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
  // The child goes on writing while the parent reads, so the kill may land in the middle of a
  // later write. Values after last may or may not be there and are not checked.
  kill(pid, SIGKILL);
  int status = 0;
  // Once this returns the child is gone, and any file locks it held are released, before the key
  // is opened.
  waitpid(pid, &status, 0);
  close(fds[0]);
  // The numbers start at 0, so the fortieth is 39.
  ASSERT_EQ(last, kAcks - 1);
  auto key = Key::open(Root::CurrentUser, "Crash");
  ASSERT_TRUE(key.ok()) << key.error().text();
  for (int i = 0; i <= last; ++i) {
    auto v = key->query_value("v" + std::to_string(i));
    ASSERT_TRUE(v.ok()) << i;
    EXPECT_EQ(v->data, std::vector<uint8_t>(1000 + i % 7, static_cast<uint8_t>(i)));
  }
  // Writing goes on normally after the crash.
  auto w = Key::create(Root::CurrentUser, "Crash");
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->set_dword("after", 1).ok());
  if (fixture::have_tool("sqlite3")) {
    auto run = fixture::run_tool(
        {"sqlite3", (*plat::current_machine())->registry_db().string(), "PRAGMA integrity_check;"});
    EXPECT_EQ(run.output, "ok\n");
  }
}

// ---- Hive files ----

const char *const kHiveReg = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\r\n"
                             "\"Current\"=dword:00000001\r\n"
                             "\"Default\"=dword:00000001\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Setup]\r\n"
                             "\"CmdLine\"=\"setup.exe\"\r\n"
                             "\"Blob\"=hex:01,02,03\r\n\r\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\Doomed\\Inner]\r\n"
                             "\"x\"=dword:00000007\r\n";

// Reads the file with hivex instead of the registry under test. The prefix puts every key under H,
// whatever name the hive was loaded as, and the strings option prints strings as text that a test
// can search for.
std::string export_hive(const fs::path &file) {
  auto run = fixture::run_tool({"hivexregedit", "--export", "--unsafe-printable-strings",
                                "--prefix", "HKEY_LOCAL_MACHINE\\H", file.string(), "\\"});
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TEST_F(RegistryTest, HiveLoadEditUnload) {
  if (!fixture::have_tool("hivexregedit"))
    GTEST_SKIP() << "hivexregedit (package libwin-hivex-perl) is not installed";
  const fs::path file = dir_ / "SYSTEM";
  auto made = fixture::make_hive(file, "HKEY_LOCAL_MACHINE\\SYSTEM", kHiveReg);
  ASSERT_TRUE(made.ok()) << made.error().text();

  ASSERT_TRUE(load_hive(Root::LocalMachine, "DupSys", file).ok());
  // The name is taken whatever its case, even for the same file.
  EXPECT_EQ(load_hive(Root::LocalMachine, "dupsys", file).error().code, 183u);
  auto select = Key::open(Root::LocalMachine, "DUPSYS\\Select", Access::ReadWrite);
  ASSERT_TRUE(select.ok()) << select.error().text();
  EXPECT_EQ(select->get_dword("Current").value_or(0), 1u);
  auto setup = Key::open(Root::LocalMachine, "DupSys\\Setup");
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(setup->get_string("CmdLine").value_or(""), "setup.exe");
  EXPECT_EQ(setup->query_value("Blob")->data, bytes({1, 2, 3}));
  // Doomed is listed although kHiveReg only names Doomed\Inner: the parent came into being with
  // its child.
  EXPECT_EQ(*Key::open(Root::LocalMachine, "DupSys")->subkeys(),
            (std::vector<std::string>{"Doomed", "Select", "Setup"}));

  // While loaded, the hive's key cannot be deleted.
  EXPECT_EQ(delete_tree(Root::LocalMachine, "DupSys").error().code, 5u);
  ASSERT_TRUE(select->set_dword("Current", 2).ok());
  auto added = Key::create(Root::LocalMachine, "DupSys\\Added\\Deeper");
  ASSERT_TRUE(added.ok());
  ASSERT_TRUE(added->set_string("Name", "Duplora \xE6\x97\xA5").ok());
  ASSERT_TRUE(added->set_value("Odd", kRegBinary, bytes({0xAA, 0xBB, 0xCC})).ok());
  // The empty name is the key's default value, which the exported text below shows as @.
  ASSERT_TRUE(added->set_dword("", 5).ok());
  ASSERT_TRUE(delete_tree(Root::LocalMachine, "DupSys\\Doomed").ok());

  // The edits are in the file by the time this returns, so the export has to come after it. It
  // succeeds although select, setup and added are still open.
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "DupSys").ok());
  EXPECT_EQ(Key::open(Root::LocalMachine, "DupSys").error().code, 2u);
  EXPECT_EQ(unload_hive(Root::LocalMachine, "DupSys").error().code, 87u);

  // An independent reader sees the change, the new keys and the untouched values.
  const std::string reg = export_hive(file);
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\H\\Select]"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Current\"=dword:00000002"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Default\"=dword:00000001"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"CmdLine\"=str(1):\"setup.exe\""), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Blob\"=hex(3):01,02,03"), std::string::npos) << reg;
  EXPECT_NE(reg.find("[HKEY_LOCAL_MACHINE\\H\\Added\\Deeper]"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Odd\"=hex(3):aa,bb,cc"), std::string::npos) << reg;
  EXPECT_NE(reg.find("@=dword:00000005"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\"Name\"=str(1):\"Duplora \xE6\x97\xA5\""), std::string::npos) << reg;
  // Searches for the bare word, so that neither the key nor the path of its subkey Inner may
  // remain.
  EXPECT_EQ(reg.find("Doomed"), std::string::npos) << reg;

  // Loading again gives back exactly what was stored, names beyond ASCII included.
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Again", file).ok());
  auto again = Key::open(Root::LocalMachine, "Again\\Added\\Deeper");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get_string("Name").value_or(""), "Duplora \xE6\x97\xA5");
  EXPECT_EQ(again->query_value("Odd")->data, bytes({0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(again->get_dword("").value_or(0), 5u);
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "AGAIN").ok());
}

// A hive that was only read is not written back: it may lie on a copy's source disk.
TEST_F(RegistryTest, HiveOnlyReadStaysUntouched) {
  if (!fixture::have_tool("hivexregedit"))
    GTEST_SKIP() << "hivexregedit (package libwin-hivex-perl) is not installed";
  const fs::path file = dir_ / "SYSTEM";
  auto made = fixture::make_hive(file, "HKEY_LOCAL_MACHINE\\SYSTEM", kHiveReg);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto read_file = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<char> before = read_file();
  // The time is kept besides the bytes, because writing the same contents again would pass a
  // comparison of bytes alone.
  const auto stamp = fs::last_write_time(file);

  ASSERT_TRUE(load_hive(Root::LocalMachine, "ReadOnly", file).ok());
  EXPECT_EQ(Key::open(Root::LocalMachine, "ReadOnly\\Select")->get_dword("Current").value_or(0),
            1u);
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "ReadOnly").ok());
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(fs::last_write_time(file), stamp);

  // A value set back to what it was is no change either; a real change is written.
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Edit", file).ok());
  auto select = Key::open(Root::LocalMachine, "Edit\\Select", Access::ReadWrite);
  // Current is already 1 in kHiveReg, so a set call is made but the contents stay equal.
  ASSERT_TRUE(select->set_dword("Current", 1).ok());
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "Edit").ok());
  EXPECT_EQ(read_file(), before);
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Edit", file).ok());
  ASSERT_TRUE(Key::open(Root::LocalMachine, "Edit\\Select", Access::ReadWrite)
                  ->set_dword("Current", 3)
                  .ok());
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "Edit").ok());
  // before still holds the bytes from ahead of the first load, so the same copy serves all three
  // rounds.
  EXPECT_NE(read_file(), before);
  EXPECT_NE(export_hive(file).find("\"Current\"=dword:00000003"), std::string::npos);
}

TEST_F(RegistryTest, HiveKeyNamesBeyondAscii) {
  if (!fixture::have_tool("hivexregedit"))
    GTEST_SKIP() << "hivexregedit (package libwin-hivex-perl) is not installed";
  const fs::path file = dir_ / "SOFTWARE";
  // Starting from an empty hive means the names checked below were all written by the registry
  // itself.
  ASSERT_TRUE(fixture::write_empty_hive(file).ok());
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Soft", file).ok());
  auto k = Key::create(Root::LocalMachine, "Soft\\\xC3\x84rger\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE(k->set_dword("W\xC3\xBC", 9).ok());
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "Soft").ok());
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Soft", file).ok());
  // The case is swapped again after the trip through the file, so names read from a hive are
  // matched by the same rule as the others, while the listing below still gives the first
  // spelling.
  auto back = Key::open(Root::LocalMachine, "Soft\\\xC3\xA4RGER\\\xE6\x97\xA5\xE6\x9C\xAC");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->get_dword("W\xC3\x9C").value_or(0), 9u);
  EXPECT_EQ(*Key::open(Root::LocalMachine, "Soft")->subkeys(),
            std::vector<std::string>{"\xC3\x84rger"});
  ASSERT_TRUE(unload_hive(Root::LocalMachine, "Soft").ok());
}

TEST_F(RegistryTest, HiveFileErrors) {
  // Missing file: 2. Not a hive or cut short: 1009, naming the file.
  EXPECT_EQ(load_hive(Root::LocalMachine, "M", dir_ / "missing").error().code, 2u);
  std::ofstream(dir_ / "garbage") << std::string(8192, 'x');
  auto bad = load_hive(Root::LocalMachine, "G", dir_ / "garbage");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, plat::kBadDb);
  // The key name G would not tell anyone which file is bad, so the text must hold the file's name.
  EXPECT_NE(bad.error().text().find("garbage"), std::string::npos);
  const auto good = fixture::empty_hive_bytes();
  {
    // The block closes the stream before the file is loaded. The hive header fills the first 4096
    // bytes, so the header is whole and the data after it breaks off after 100 bytes.
    std::ofstream cut(dir_ / "cut", std::ios::binary);
    cut.write(reinterpret_cast<const char *>(good.data()), 4096 + 100);
  }
  EXPECT_EQ(load_hive(Root::LocalMachine, "C", dir_ / "cut").error().code, plat::kBadDb);
  EXPECT_EQ(Key::open(Root::LocalMachine, "G").error().code, 2u); // nothing half loaded

  // The file is missing in both calls, yet the answer is 87 and not 2: the root and the one-part
  // name are checked first.
  EXPECT_EQ(load_hive(Root::CurrentUser, "X", dir_ / "missing").error().code, 87u);
  EXPECT_EQ(load_hive(Root::LocalMachine, "A\\B", dir_ / "missing").error().code, 87u);
  // An ordinary key blocks the name just as a loaded hive does. The file is a valid hive, so the
  // 183 can only come from the name.
  create(Root::LocalMachine, "Taken");
  ASSERT_TRUE(fixture::write_empty_hive(dir_ / "empty").ok());
  EXPECT_EQ(load_hive(Root::LocalMachine, "taken", dir_ / "empty").error().code, 183u);

  // A hive file that vanished before unloading: 2, and the key stays loaded.
  ASSERT_TRUE(load_hive(Root::LocalMachine, "Gone", dir_ / "empty").ok());
  fs::remove(dir_ / "empty");
  // Nothing was edited, and unloading still fails, so the file is needed even when there is no
  // change to write.
  EXPECT_EQ(unload_hive(Root::LocalMachine, "Gone").error().code, 2u);
  EXPECT_TRUE(Key::open(Root::LocalMachine, "Gone").ok());
}

} // namespace
