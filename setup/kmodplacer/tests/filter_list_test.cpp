// Tests of UpperFilters list editing: insertion places, removal, entry tests and well-formed
// results.
#include <string>

#include <gtest/gtest.h>

#include "setup/kmodplacer/filter_list.h"

using namespace std::string_literals;

namespace {

// A readable form of a list: entries separated by '|', the closing entry as "||".
std::string Show(const std::u16string &list) {
  // Each zero unit prints as '|', so u"A\0\0" reads "A||": the end of the entry, then the empty
  // closing entry. The cast to char is enough because the lists here are ASCII.
  std::string out;
  for (char16_t unit : list)
    out += unit == u'\0' ? '|' : static_cast<char>(unit);
  return out;
}

TEST(FilterList, InsertionsKeepOrderAndCloseTheList) {
  struct Case {
    const char *what;
    std::u16string list;
    // A plain function pointer, so the lambdas below can be stored here only as long as they
    // capture nothing.
    std::u16string (*edit)(const std::u16string &);
    std::string expected;
  };
  // The last argument turns on the MachDrv rule: an entry of that name in first place, in any
  // case, stays in front of the new one.
  auto first = [](const std::u16string &l) { return InsertFilterFirst(l, u"volguard", true); };
  auto plainFirst = [](const std::u16string &l) { return InsertFilterFirst(l, u"Zsv", false); };
  auto behind = [](const std::u16string &l) {
    return InsertFilterBehind(l, u"rawgate", u"PartMgr");
  };
  // The `s` suffix keeps the zeros inside the literals; without it a list would end at its first
  // zero. Unterminated input gets its missing zeros, so "Other" becomes "Zsv|Other||".
  const Case cases[] = {
      {"first", u"PartMgr\0\0"s, first, "volguard|PartMgr||"},
      {"behind MachDrv", u"MachDrv\0PartMgr\0\0"s, first, "MachDrv|volguard|PartMgr||"},
      {"MachDrv in other case", u"MACHDRV\0\0"s, first, "MACHDRV|volguard||"},
      {"MachDrv not first", u"PartMgr\0MachDrv\0\0"s, first, "volguard|PartMgr|MachDrv||"},
      {"MachDrv rule off", u"MachDrv\0\0"s, plainFirst, "Zsv|MachDrv||"},
      {"empty value", u""s, plainFirst, "Zsv||"},
      {"unterminated list", u"Other"s, plainFirst, "Zsv|Other||"},
      {"behind PartMgr", u"volguard\0PartMgr\0Other\0\0"s, behind,
       "volguard|PartMgr|rawgate|Other||"},
      {"PartMgr first", u"partmgr\0Other\0\0"s, behind, "partmgr|rawgate|Other||"},
      {"no PartMgr: last", u"volguard\0Other\0\0"s, behind, "volguard|Other|rawgate||"},
      {"no PartMgr, unterminated", u"volguard"s, behind, "volguard|rawgate||"},
      {"no list at all", u""s, behind, "rawgate||"},
      {"tail after the list kept", u"PartMgr\0\0junk"s, behind, "PartMgr|rawgate||junk"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Show(c.edit(c.list)), c.expected) << c.what;
}

TEST(FilterList, RemovalTakesEveryEntryOfTheNameInAnyCase) {
  struct Case {
    std::u16string list;
    std::string expected;
  };
  // A name goes only as a whole entry, so rawgate2 and rawgat stay. Removing the sole entry leaves
  // just the closing zero, shown as "|".
  const Case cases[] = {
      {u"PartMgr\0rawgate\0\0"s, "PartMgr||"},
      {u"RawGate\0PartMgr\0rawgate\0Other\0\0"s, "PartMgr|Other||"},
      {u"rawgate\0\0"s, "|"},
      {u"PartMgr\0\0"s, "PartMgr||"},
      {u"rawgate2\0rawgat\0\0"s, "rawgate2|rawgat||"},
      // Entries behind the closing entry are not the list's.
      {u"a\0\0rawgate\0"s, "a||rawgate|"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Show(RemoveFilterEntries(c.list, u"rawgate")), c.expected) << Show(c.list);
}

TEST(FilterList, EntryTestsCompareWholeEntriesUpToTheClosingEntry) {
  // ShadowBlk takes nine units and a zero, so volguard starts at offset 10. The rawgate here
  // stands behind the closing entry and must not be found.
  const std::u16string list = u"ShadowBlk\0volguard\0PartMgr\0\0rawgate\0\0"s;
  EXPECT_EQ(FindFilterEntry(list, u"volguard", false), 10u);
  // Offset 0 is a hit and differs from the empty result that means "not found".
  EXPECT_EQ(FindFilterEntry(list, u"ShadowBlk", false), 0u);
  // The last argument makes the comparison ignore case; with false, VolGuard does not match
  // volguard.
  EXPECT_FALSE(FindFilterEntry(list, u"VolGuard", false));
  EXPECT_EQ(FindFilterEntry(list, u"VOLGUARD", true), 10u);
  EXPECT_FALSE(FindFilterEntry(list, u"volguar", true));
  EXPECT_FALSE(FindFilterEntry(list, u"rawgate", true));
  EXPECT_FALSE(FindFilterEntry(u""s, u"rawgate", true));
}

TEST(FilterList, ControlCharactersBecomeSeparators) {
  // Each control character turns into one zero and the length stays the same. The pair \r\n
  // therefore gives two zeros, which read as a closing entry right after PartMgr.
  std::u16string list = u"PartMgr\r\nOther\tX\0\0"s;
  ReplaceControlCharacters(list);
  EXPECT_EQ(Show(list), "PartMgr||Other|X||");
  // A list that now ends early still gets its entry placed in front.
  EXPECT_EQ(Show(InsertFilterFirst(list, u"ShadowBlk", true)), "ShadowBlk|PartMgr||Other|X||");
}

TEST(FilterList, BytesRoundTripAndOddByteDropped) {
  // Seven bytes make three 16-bit units, low byte first, and one left over. The odd 0x42 is
  // dropped on reading, so writing the list back gives six bytes.
  const std::vector<uint8_t> bytes = {'A', 0, 0, 0, 0, 0, 0x42};
  EXPECT_EQ(FilterListFromBytes(bytes), u"A\0\0"s);
  EXPECT_EQ(FilterListBytes(u"A\0\0"s), std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
}

} // namespace
