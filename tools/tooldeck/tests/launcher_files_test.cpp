// Tests of the launcher files: search, reading one file, value encodings, choice at start and
// the per-user values.
#include "tools/tooldeck/launcher_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "tools/tooldeck/launcher_registry.h"

namespace {

namespace fs = std::filesystem;
using plat::registry::Key;
using plat::registry::Root;

// Missing parent folders are created, so tests can name files at any depth. Binary mode keeps the
// bytes as given, and an existing file is replaced, which lets one test write the same launcher
// file for case after case.
void WriteFile(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A launcher file in UTF-8 with a byte-order mark, so Japanese texts survive.
void WriteLauncher(const fs::path &path, const std::string &body) {
  WriteFile(path, "\xEF\xBB\xBF" + body);
}

// Each test gets a fresh folder named after itself, with a machine folder and an empty program
// folder in it, so registry values and launcher files of one test do not reach the next.
class LauncherFilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::fresh_dir(std::string("tooldeck_") +
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    plat::Machine machine;
    machine.time_scale = 0;
    ASSERT_TRUE(fixture::write_machine_folder(dir_ / "machine", machine).ok());
    // The machine is entered only after its folder has been written. That is why on_ is an
    // optional: it cannot be constructed together with the fixture, and TearDown leaves the
    // machine again by resetting it.
    on_.emplace(dir_ / "machine");
    program_ = dir_ / "ToolDeckForPE";
    fs::create_directories(program_);
  }
  void TearDown() override { on_.reset(); }

  // The body continues the [dialog] section, so keys at its start are dialog values until it opens
  // a section of its own. The file is written anew on each call, and registry values that should
  // count must be stored before it.
  LauncherTables Read(const std::string &body, DisplayDpi dpi = {}) {
    WriteLauncher(program_ / "tools.ini", "[dialog]\nmenu=Tools\n" + body);
    return ReadLauncherFile(program_ / "tools.ini", {program_, dpi});
  }

  fs::path dir_;
  fs::path program_;
  std::optional<fixture::OnMachine> on_;
};

// Returns bare names in a set, which makes comparisons independent of the search order. A file
// found twice would vanish in the set, so tests that care about that also compare the number of
// entries.
std::set<std::string> Names(const std::vector<LauncherFileEntry> &files) {
  std::set<std::string> names;
  for (const auto &f : files)
    names.insert(fs::path(f.path).filename().string());
  return names;
}

TEST_F(LauncherFilesTest, SearchFindsIniFilesWithMenuAtAnyDepth) {
  const std::string menu = "[dialog]\nmenu=M\n";
  WriteFile(program_ / "a.INI", menu);
  WriteFile(program_ / "nomenu.ini", "[dialog]\ntitle=T\n");
  WriteFile(program_ / "emptymenu.ini", "[dialog]\nmenu=\n");
  WriteFile(program_ / "c.ini.bak", menu);
  WriteFile(program_ / "nodot", menu);
  WriteFile(program_ / "sub" / "d.Ini", menu);
  WriteFile(program_ / "sub" / "deeper" / "e.ini", menu);
  // The link leads back from "sub" to the program folder. A search that followed it would meet the
  // same files again, which the count of three below would reveal.
  fs::create_directory_symlink("..", program_ / "sub" / "loop");

  auto files = FindLauncherFiles(program_);
  // The ending counts in any case (".INI", ".Ini"), but it must be the last one: "c.ini.bak" is
  // out. A "menu" key without a value is treated like a missing one.
  EXPECT_EQ(Names(files), (std::set<std::string>{"a.INI", "d.Ini", "e.ini"}));
  ASSERT_EQ(files.size(), 3u);
  // Command numbers follow the position in the result, starting at 32755, so a menu command can be
  // turned back into an index by subtraction.
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(files[i].commandId, 32755 + static_cast<int>(i));
  EXPECT_EQ(files[2].path.find(program_.string()), 0u);
}

// 28 files are written, 18 of them with a menu. Exactly 16 must be returned whatever the folder
// order, so files without a menu must not use up places. The last number is 32755 + 15 = 32770.
TEST_F(LauncherFilesTest, SearchStopsAtSixteenAndSkipsFilesWithoutMenu) {
  for (int i = 0; i < 10; ++i)
    WriteFile(program_ / ("plain" + std::to_string(i) + ".ini"), "[dialog]\n");
  for (int i = 0; i < 9; ++i) {
    WriteFile(program_ / ("top" + std::to_string(i) + ".ini"), "[dialog]\nmenu=M\n");
    WriteFile(program_ / "sub" / ("low" + std::to_string(i) + ".ini"), "[dialog]\nmenu=M\n");
  }
  auto files = FindLauncherFiles(program_);
  ASSERT_EQ(files.size(), 16u);
  EXPECT_EQ(files.back().commandId, 32770);
  for (const auto &f : files)
    EXPECT_EQ(f.path.find("plain"), std::string::npos) << f.path;
}

TEST_F(LauncherFilesTest, SearchSkipsPathsLongerThanTheField) {
  // 250 characters are still a valid folder name, but with its separators and "long.ini" the part
  // below the program folder alone has 260. The file is left out altogether and its path is not
  // cut, since a cut path would name no file; the short one is still found.
  fs::path deep = program_ / std::string(250, 'd');
  WriteFile(deep / "long.ini", "[dialog]\nmenu=M\n");
  WriteFile(program_ / "short.ini", "[dialog]\nmenu=M\n");
  EXPECT_EQ(Names(FindLauncherFiles(program_)), (std::set<std::string>{"short.ini"}));
}

// The file read here holds nothing but its menu name, so each value below is a fallback. The base
// path falls back to the program folder, and the help menu shrinks to its version entry.
TEST_F(LauncherFilesTest, MissingDialogValuesTakeTheirDefaults) {
  LauncherTables t = Read("");
  EXPECT_EQ(t.title, "ToolDeck");
  EXPECT_EQ(t.width, 456);
  EXPECT_EQ(t.height, 384);
  EXPECT_EQ(t.basePath, program_.string());
  EXPECT_EQ(t.categoryThreshold, 4);
  EXPECT_FALSE(t.TooltipMenuEnabled());
  EXPECT_EQ(t.categoryCount, 0);
  EXPECT_EQ(t.buttonCount, 0);
  ASSERT_EQ(t.helpMenu.size(), 1u);
  EXPECT_EQ(t.helpMenu[0].commandId, 32776);
  EXPECT_EQ(t.helpMenu[0].text, "バージョン情報(&A)");
  // No font size is stored for this user yet, which gives the middle sizes 14 and 12.
  EXPECT_EQ(t.textSizes.categoryCaption, 14);
  EXPECT_EQ(t.textSizes.buttonMemo, 12);
}

TEST_F(LauncherFilesTest, DialogSizesAndSwitches) {
  struct Case {
    const char *body;
    int width, height, threshold;
    bool menu, shownWithFlag;
  } cases[] = {
      {"width=300\nheight=0\n", 456, 384, 4, false, false},
      {"width=600\nheight=500\n", 600, 500, 4, false, false},
      {"width=-5\nheight=-3\n", 456, 384, 4, false, false},
      {"enabletooltipmenu=1\n", 456, 384, 5, true, true},
      {"enabletooltipmenu=2\n", 456, 384, 5, false, false},
  };
  for (const Case &c : cases) {
    LauncherTables t = Read(c.body);
    EXPECT_EQ(t.width, c.width) << c.body;
    EXPECT_EQ(t.height, c.height) << c.body;
    EXPECT_EQ(t.categoryThreshold, c.threshold) << c.body;
    EXPECT_EQ(t.TooltipMenuEnabled(), c.menu) << c.body;
    EXPECT_EQ(t.TooltipWindowShown(true), c.shownWithFlag) << c.body;
    // Without the user's flag the tooltip window stays hidden in each case, even where the file
    // enables the menu.
    EXPECT_FALSE(t.TooltipWindowShown(false)) << c.body;
  }
}

TEST_F(LauncherFilesTest, DirectHelpAddsHelpItemAndSeparator) {
  LauncherTables t = Read("title=保守ツール\nenabledirecthelp=help\\manual.pdf\n");
  EXPECT_EQ(t.title, "保守ツール");
  EXPECT_EQ(t.directHelp, "help\\manual.pdf");
  // The help entry comes first, then a separator, recognisable by command number 0, and the
  // version entry stays last.
  ASSERT_EQ(t.helpMenu.size(), 3u);
  EXPECT_EQ(t.helpMenu[0].commandId, 32800);
  EXPECT_EQ(t.helpMenu[0].text, "ヘルプの表示(&H)");
  EXPECT_EQ(t.helpMenu[1].commandId, 0);
  EXPECT_EQ(t.helpMenu[2].commandId, 32776);
}

TEST_F(LauncherFilesTest, CategoriesAndButtonsOfTheirNumberedSections) {
  // Sections inside and outside the number ranges, and sections with few keys. Category 2 exists
  // through a pushed colour alone, but button 5 does not, while button 4 does through its frame
  // colour without having a name. Category 17 and button 65 lie past the last slots and are
  // ignored.
  LauncherTables t = Read("[category1]\nname=ディスク\nimage=icons\\disk.ico\nimagesize=48\n"
                          "colornormal=300,10,10\nhideviewheader=1\n"
                          "[category2]\ncolorpushed=1,2,3\n"
                          "[category17]\nname=never\n"
                          "[button1]\nname=コピー\ncategory=1\nmemo=memo\ncommand=Duplora.exe\n"
                          "commandarg=/x\ntabbutton=2\ntextonly=1\nflameclron=9\n"
                          "[button2]\nname=far\ncategory=17\n"
                          "[button3]\nname=none\ncategory=0\n"
                          "[button4]\nflameclrpushed=5\ncategory=2\n"
                          "[button5]\ncolorpushed=5\ncategory=1\n"
                          "[button64]\nname=last\ncategory=1\n"
                          "[button65]\nname=ignored\ncategory=1\n");
  EXPECT_EQ(t.categoryCount, 2);
  const LauncherCategory &disk = t.categories[0];
  EXPECT_TRUE(disk.defined);
  EXPECT_EQ(disk.number, 1);
  EXPECT_EQ(disk.name, "ディスク");
  EXPECT_EQ(disk.image, "icons\\disk.ico");
  EXPECT_EQ(disk.imageSize.width, 48);
  EXPECT_EQ(disk.imageSize.height, 48);
  // Each part keeps its low eight bits: 300 - 256 = 44. The first number goes to the lowest byte,
  // the order of a Windows colour value.
  EXPECT_EQ(disk.colorNormal, 44u + 10u * 256 + 10u * 65536);
  EXPECT_EQ(disk.hideViewHeader, 1);
  EXPECT_EQ(disk.buttonCount, 2); // button1 and button64; button5 is not defined
  EXPECT_TRUE(t.categories[1].defined);
  EXPECT_EQ(t.categories[1].name, "");
  // Button 4 is the one counted here, although it has no name.
  EXPECT_EQ(t.categories[1].buttonCount, 1);
  EXPECT_FALSE(t.categories[2].defined);

  // Buttons 2 and 3 count as defined although their categories, 17 and 0, do not exist; they
  // simply add to no category's count.
  EXPECT_EQ(t.buttonCount, 5); // 1, 2, 3, 4, 64
  const LauncherButton &copy = t.buttons[0];
  EXPECT_EQ(copy.name, "コピー");
  EXPECT_EQ(copy.memo, "memo");
  EXPECT_EQ(copy.command, "Duplora.exe");
  EXPECT_EQ(copy.commandArg, "/x");
  EXPECT_EQ(copy.tabButton, 2);
  EXPECT_EQ(copy.textOnly, 1);
  // A single number fills all three colour parts, so 9 becomes 9,9,9.
  EXPECT_EQ(copy.frameOn, 9u * (1 + 256 + 65536));
  EXPECT_TRUE(t.buttons[1].defined);
  EXPECT_EQ(t.buttons[1].category, 17);
  EXPECT_TRUE(t.buttons[3].defined);
  EXPECT_EQ(t.buttons[3].name, "");
  EXPECT_FALSE(t.buttons[4].defined);
  // Slots are numbered from 0, so section [button64] is slot 63. Gaps stay empty: a button does
  // not move up when one before it is missing.
  EXPECT_TRUE(t.buttons[63].defined);
  // Undefined slots have a command number too, so number and slot convert into each other without
  // looking at the button.
  for (int slot = 0; slot < 64; ++slot)
    EXPECT_EQ(t.buttons[slot].commandId, 5000 + slot);
}

// Names end at 129 characters, memo and command at 259. The name uses a character of three UTF-8
// bytes to show that characters are counted and not bytes: the result has 387 bytes and no broken
// character at its end.
TEST_F(LauncherFilesTest, TextsAreCutAtTheirFieldWidths) {
  std::string longName, longMemo;
  for (int i = 0; i < 140; ++i)
    longName += "あ";
  longMemo.assign(300, 'm');
  LauncherTables t = Read("[category1]\nname=" + longName + "\n[button1]\nname=" + longName +
                          "\nmemo=" + longMemo + "\ncommand=" + longMemo + "\n");
  std::string cutName;
  for (int i = 0; i < 129; ++i)
    cutName += "あ";
  EXPECT_EQ(t.categories[0].name, cutName);
  EXPECT_EQ(t.buttons[0].name, cutName);
  EXPECT_EQ(t.buttons[0].memo, std::string(259, 'm'));
  EXPECT_EQ(t.buttons[0].command, std::string(259, 'm'));
}

TEST(LauncherValueEncodings, ColorTriples) {
  // Missing parts repeat the last number given, so "200" is a grey and "1,2" means 1,2,2. Empty
  // parts are skipped instead of read as zero: "200,,5" is 200,5,5. A fourth number is ignored, -1
  // keeps its low byte 255, and a number too large for 32 bits still has to give 255. Text without
  // a number is black.
  struct Case {
    const char *text;
    uint32_t rgb;
  } cases[] = {
      {"0,0,0", 0},
      {"300,10,10", 44 + 10 * 256 + 10 * 65536},
      {"200", 200 + 200 * 256 + 200 * 65536},
      {"1,2", 1 + 2 * 256 + 2 * 65536},
      {"200,,5", 200 + 5 * 256 + 5 * 65536},
      {"-1,0,0", 255},
      {" 7 , 8 , 9 ,10", 7 + 8 * 256 + 9 * 65536},
      {"99999999999,0,0", 0xFF},
      {"", 0},
      {"abc", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ParseColorTriple(c.text), c.rgb) << c.text;
}

TEST(LauncherValueEncodings, SizePairs) {
  // One number serves for both sides, and negative ones become 0. Each side is scaled by its own
  // resolution against 96: "48,32" at 144 by 192 gives 48 * 144 / 96 = 72 and 32 * 192 / 96 = 64.
  struct Case {
    const char *text;
    DisplayDpi dpi;
    int width, height;
  } cases[] = {
      {"48", {96, 96}, 48, 48},      {"-5,32", {96, 96}, 0, 32}, {"", {96, 96}, 0, 0},
      {"48,32", {144, 192}, 72, 64}, {"0,0", {144, 144}, 0, 0},
  };
  for (const Case &c : cases) {
    SizePair size = ParseSizePair(c.text, c.dpi);
    EXPECT_EQ(size.width, c.width) << c.text;
    EXPECT_EQ(size.height, c.height) << c.text;
  }
}

TEST(LauncherValueEncodings, PictureAndSoundEndings) {
  EXPECT_EQ(PictureKindOf("a\\b.ico"), PictureKind::Icon);
  EXPECT_EQ(PictureKindOf("b.bmp"), PictureKind::Bitmap);
  // Unlike the search for launcher files, picture and sound endings are compared with their case,
  // so "b.ICO" is no picture.
  EXPECT_EQ(PictureKindOf("b.ICO"), PictureKind::None);
  EXPECT_EQ(PictureKindOf("b.png"), PictureKind::None);
  EXPECT_TRUE(IsWaveFile("click.wav"));
  EXPECT_FALSE(IsWaveFile("click.WAV"));
}

TEST(LauncherChoice, ArgumentThenDefaultThenFirst) {
  std::vector<LauncherFileEntry> files = {
      {"/pe/ToolDeckForPE/Main.ini", 32755},
      {"/pe/ToolDeckForPE/net/Network.ini", 32756},
      {"/pe/ToolDeckForPE/net/Main2.ini", 32757},
  };
  // The argument is looked for in the whole path without regard to case, and the last match wins:
  // "main" fits entries 0 and 2 and gives 2, and the folder name "toolDeckForPE" fits all three
  // and also gives 2. The default is tried when the argument is empty or matches nothing;
  // "main.ini" gives 0 because "Main2.ini" does not contain it. If both fail, the first file is
  // taken.
  struct Case {
    const char *argument, *defaultLauncher;
    int index;
  } cases[] = {
      {"main", "", 2},
      {"NETWORK", "main.ini", 1},
      {"nothing", "network.ini", 1},
      {"", "main.ini", 0},
      {"", "", 0},
      {"nothing", "nothing", 0},
      {"toolDeckForPE", "", 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ChooseLauncherFile(files, c.argument, c.defaultLauncher), c.index)
        << c.argument << " / " << c.defaultLauncher;
  // Without files there is no first one to fall back to, so callers must expect -1 before using
  // the result as an index.
  EXPECT_EQ(ChooseLauncherFile({}, "main", "main"), -1);
  EXPECT_EQ(LauncherFileName(files[1].path), "Network.ini");
  EXPECT_EQ(LauncherFileName("X:\\ToolDeckForPE\\Main.ini"), "Main.ini");
}

TEST_F(LauncherFilesTest, BasePathFromProductKey) {
  auto key = Key::create(Root::LocalMachine, "Software\\Pellucor\\Duplora");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_string("Install_Path", "C:\\Program Files\\Duplora").ok());
  ASSERT_TRUE(key->set_string("TooLong", std::string(130, 'x')).ok());
  // Key and value names match in any case. Once both settings are present the registry decides
  // alone: a missing key or value, or a text of 130 characters, gives an empty base path, not the
  // program folder and not a cut text. With "regpathname" missing, the registry is not used and
  // the program folder stays.
  struct Case {
    std::string body, basePath;
  } cases[] = {
      {"regkey=Duplora\nregpathname=Install_Path\n", "C:\\Program Files\\Duplora"},
      {"regkey=duplora\nregpathname=install_path\n", "C:\\Program Files\\Duplora"},
      {"regkey=Duplora\nregpathname=Missing\n", ""},
      {"regkey=Other\nregpathname=Install_Path\n", ""},
      {"regkey=Duplora\nregpathname=TooLong\n", ""},
      {"regkey=Duplora\n", program_.string()},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Read(c.body).basePath, c.basePath) << c.body;
}

TEST_F(LauncherFilesTest, ToolbarTipAndIconFallBack) {
  // The tip falls back to the title and the icon to the picture of category 1, both relative to
  // the program folder. With neither given they stay empty; the title "ToolDeck" that
  // ReadLauncherFile fills in is not used here.
  struct Case {
    std::string body, tip;
    fs::path icon;
  } cases[] = {
      {"toolbartip=Tip\ntitle=Title\ntoolbaricon=tb\\a.ico\n[category1]\nimage=c.ico\n", "Tip",
       program_ / "tb" / "a.ico"},
      {"title=Title\n[category1]\nimage=icons\\c.ico\n", "Title", program_ / "icons" / "c.ico"},
      {"", "", {}},
  };
  for (const Case &c : cases) {
    WriteLauncher(program_ / "bar.ini", "[dialog]\nmenu=Bar\n" + c.body);
    LauncherToolbarSettings s = ReadLauncherToolbar(program_ / "bar.ini", program_);
    EXPECT_EQ(s.menu, "Bar");
    EXPECT_EQ(s.tip, c.tip) << c.body;
    EXPECT_EQ(s.icon, c.icon) << c.body;
  }
}

TEST_F(LauncherFilesTest, DefaultLauncherIsStoredWithoutTerminator) {
  EXPECT_EQ(ReadDefaultLauncher(), "");
  ASSERT_TRUE(WriteDefaultLauncher("ネット.ini"));
  auto key = Key::open(Root::CurrentUser, "SOFTWARE\\Pellucor\\ToolDeck",
                       plat::registry::Access::ReadWrite);
  ASSERT_TRUE(key.ok());
  auto raw = key->query_value("DefaultLauncher");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->type, plat::registry::kRegSz);
  // Three katakana and ".ini" are seven units of two bytes, 14 bytes in all. Reading must
  // therefore take the length from the stored size and not look for a zero.
  EXPECT_EQ(raw->data.size(), 7u * 2); // seven UTF-16 units, no zero after them
  EXPECT_EQ(ReadDefaultLauncher(), "ネット.ini");
  // 130 units with a terminator are 262 bytes: more than the launcher reads.
  ASSERT_TRUE(key->set_string("DefaultLauncher", std::string(130, 'n')).ok());
  EXPECT_EQ(ReadDefaultLauncher(), "");
  // The same 130 characters take 260 bytes when the launcher writes them without a terminator, and
  // they are read back whole. The limit is on the stored bytes, not on the characters.
  ASSERT_TRUE(WriteDefaultLauncher(std::string(130, 'n')));
  EXPECT_EQ(ReadDefaultLauncher(), std::string(130, 'n'));
}

TEST_F(LauncherFilesTest, ViewHeaderAndTooltipValues) {
  // Nothing is stored yet, and a missing value means the header is shown.
  EXPECT_TRUE(ReadViewHeader());
  ASSERT_TRUE(WriteViewHeader(false));
  EXPECT_FALSE(ReadViewHeader());
  auto key = Key::open(Root::CurrentUser, "SOFTWARE\\Pellucor\\ToolDeck",
                       plat::registry::Access::ReadWrite);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->set_dword("ViewHeader", 2).ok());
  // A stored 2 reads as false, so the value is not simply tested for being nonzero.
  EXPECT_FALSE(ReadViewHeader());
  ASSERT_TRUE(WriteShowTooltip(true));
  // The fallback 7 differs from both switch values, so a value that was never written cannot pass
  // as 1.
  EXPECT_EQ(key->get_dword("ShowTooltip").value_or(7), 1u);
}

TEST_F(LauncherFilesTest, FontSizeChoosesScaledTextSizes) {
  // Sizes 1 and 2 are small and large, and other numbers give the middle set, though the table
  // still reports the stored number itself. Scaling uses the vertical resolution: at 144 the large
  // set grows by 144 / 96, from 16 and 14 to 24 and 21.
  struct Case {
    uint32_t fontSize;
    int dpiY;
    LauncherTextSizes sizes;
  } cases[] = {
      {1, 96, {12, 10, 12, 10}}, {2, 96, {16, 14, 16, 14}},  {0, 96, {14, 12, 14, 12}},
      {7, 96, {14, 12, 14, 12}}, {2, 144, {24, 21, 24, 21}},
  };
  for (const Case &c : cases) {
    // The size is stored before the file is read because reading is what picks it up; tables
    // already read keep their sizes.
    ASSERT_TRUE(WriteFontSize(c.fontSize));
    LauncherTables t = Read("", {96, c.dpiY});
    EXPECT_EQ(t.fontSize, c.fontSize);
    EXPECT_EQ(t.textSizes.categoryCaption, c.sizes.categoryCaption) << c.fontSize;
    EXPECT_EQ(t.textSizes.categoryText, c.sizes.categoryText) << c.fontSize;
    EXPECT_EQ(t.textSizes.buttonCaption, c.sizes.buttonCaption) << c.fontSize;
    EXPECT_EQ(t.textSizes.buttonMemo, c.sizes.buttonMemo) << c.fontSize;
  }
}

} // namespace
