// Tests of the health judgement: states and labels, normal values, and whole refreshes of a test
// machine through the real broker (drive list, makers, ratings, logs, history, alarms).
#include "health/viewer/health_evaluation.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "health/viewer/tests/viewer_fixture.h"
#include "platform/prompt.h"

namespace fs = std::filesystem;

namespace {

// The tables the expectations below rest on. The lower-case prefix has to match "SAMSUNG ...", so
// matching ignores case; "Hitachi HDS721010" does not begin with HDS, so it needs the second
// prefix; Seagate's 7=0 makes that attribute impossible to rate.
constexpr const char *kParameters = "[Common]\n1=100\n5=100\n"
                                    "[Fujitsu]\n5=90\n"
                                    "[Samsung]\nprefixcount=1\nprefix1=samsung\n"
                                    "[Hitachi]\nprefixcount=2\nprefix1=HDS\nprefix2=Hitachi\n"
                                    "[Seagate]\nprefixcount=1\nprefix1=ST\n7=0\n";

// Reads in binary so the "\r\n" endings compare exactly. A file that does not open gives an empty
// string, which the polling loop for the alarm program relies on.
std::string Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fills just the maker and model, enough to ask for a normal value without a broker or an
// enumerated drive.
DriveRecord Record(int32_t maker, const std::string &name, const std::string &model) {
  DriveRecord d;
  d.maker_code = maker;
  d.maker_name = name;
  d.model = model;
  return d;
}

} // namespace

TEST(HealthEvaluationTest, StatesLabelsAndColours) {
  HealthSettings s; // caution 50, warning 25, danger 10; health warning 75, danger 50
  struct State {
    // Pairs on both sides of each limit show that the limits are inclusive: 50 is already caution,
    // 25 warning and 10 danger. A negative value means not rated, and values above 100 count as
    // good.
    int value;
    AttributeState state;
  } states[] = {{51, kStateGood},    {50, kStateCaution},  {26, kStateCaution},
                {25, kStateWarning}, {11, kStateWarning},  {10, kStateDanger},
                {0, kStateDanger},   {-1, kStateNotRated}, {253, kStateGood}};
  for (const auto &c : states)
    EXPECT_EQ(AttributeStateOf(c.value, s), c.state) << c.value;

  // Health limits are inclusive too: 76 is good, 75 is a warning, 50 is danger. The number is
  // padded to three places, and an unknown health of -1 has neither percentage nor colour.
  struct Label {
    int health;
    const char *label, *percent;
    std::optional<uint32_t> colour;
  } labels[] = {{-1, "不明", "", std::nullopt},      {100, "良好", "( 100 % )", 0x0000FF},
                {76, "良好", "(  76 % )", 0x0000FF}, {75, "警告", "(  75 % )", 0xFF8C00},
                {51, "警告", "(  51 % )", 0xFF8C00}, {50, "危険", "(  50 % )", 0xFF0000},
                {0, "危険", "(   0 % )", 0xFF0000}};
  for (const auto &c : labels) {
    HealthLabel l = DriveHealthLabel(c.health, s);
    EXPECT_EQ(l.label, c.label) << c.health;
    EXPECT_EQ(l.percent, c.percent) << c.health;
    EXPECT_EQ(l.colour, c.colour) << c.health;
  }
  // With a warning temperature of 50, orange runs from 50 to 54 and red starts 5 degrees above the
  // limit. A temperature of 0 stands for no reading and gets no colour.
  EXPECT_EQ(TemperatureColour(55, 50), 0xFF0000u);
  EXPECT_EQ(TemperatureColour(54, 50), 0xFF8C00u);
  EXPECT_EQ(TemperatureColour(50, 50), 0xFF8C00u);
  EXPECT_EQ(TemperatureColour(49, 50), 0x0000FFu);
  EXPECT_EQ(TemperatureColour(0, 50), std::nullopt);

  // The page has a 2-byte header and then 12-byte entries: the id is at offset 0 and the raw value
  // starts at offset 5, low byte first. Entry 3 thus begins at byte 38, and 0x10, 0x0E reads as
  // 0x0E10.
  SmartPage page{};
  page[2 + 12 * 3] = 0x09;
  page[2 + 12 * 3 + 5] = 0x10;
  page[2 + 12 * 3 + 6] = 0x0E; // 3600
  struct Hours {
    int32_t unit;
    uint32_t hours;
  } hours[] = {{kUnitHours, 3600}, {kUnitMinutes, 60}, {kUnitHalfMinutes, 30}, {kUnitSeconds, 1}};
  // The same raw 3600 is converted by each unit: 3600 / 60 = 60 hours from minutes, 3600 / 120 =
  // 30 from half minutes, 3600 / 3600 = 1 from seconds.
  for (const auto &h : hours)
    EXPECT_EQ(PageOperatingHours(page, h.unit), h.hours) << h.unit;
  // The page holds no temperature attribute yet, so the answer is 0.
  EXPECT_EQ(PageTemperature(page), 0);
  // Entry 29 is the last of the page's 30, so the search must run to the end and pass over the
  // empty entries before it.
  page[2 + 12 * 29] = 0xE7;
  page[2 + 12 * 29 + 5] = 38;
  EXPECT_EQ(PageTemperature(page), 38);

  // Quotes group words, \" yields a literal quote, a doubled backslash before a closing quote
  // yields one backslash, and a backslash before another character stays as it is.
  EXPECT_EQ(SplitCommandLine("a \"b c\" d\\\"e \"f\\\\\" g\\h"),
            (std::vector<std::string>{"a", "b c", "d\"e", "f\\", "g\\h"}));
}

TEST(HealthEvaluationTest, NormalValues) {
  fs::path dir = fixture::fresh_dir("health_normal_values");
  ::setenv("XDG_DATA_HOME", (dir / "appdata").c_str(), 1);
  std::ofstream(dir / "DiskParameters.ini") << kParameters;
  ViewerFiles files({}, dir / "HealthView");
  HealthViewModel model(files, HealthSettings{});
  const DriveRecord samsung = Record(kMakerSamsung, "Samsung", "SAMSUNG SP2504C");
  const DriveRecord hitachi = Record(kMakerHitachi, "Hitachi", "Hitachi HDS721010");
  const DriveRecord maxtor = Record(kMakerMaxtor, "Maxtor", "MAXTOR 6L080J4");
  const DriveRecord fujitsu = Record(kMakerFujitsu, "Fujitsu", "FUJITSU MHV2080");
  const DriveRecord other = Record(kMakerUnknown, "UnKnown", "Some Disk");
  // The rows fix which rule wins. Hitachi's 150 is above the table's 100 and moves up to 200,
  // while 201 moves on to 253. The last row also shows that Seagate's 7=0 does not apply to
  // another maker.
  struct Case {
    const DriveRecord *drive;
    uint8_t id, current, worst;
    uint32_t normal;
    const char *why;
  } cases[] = {
      {&samsung, 0x01, 253, 253, 253, "Samsung above its normal value"},
      {&samsung, 0xBB, 253, 253, 100, "not for the vendor-specific range"},
      {&maxtor, 0x01, 253, 253, 100, "MAXTOR 6L0 is always 100"},
      {&hitachi, 0x05, 150, 150, 200, "Hitachi up to 200"},
      {&hitachi, 0x05, 201, 201, 253, "Hitachi above 200"},
      {&hitachi, 0xBC, 150, 150, 100, "Hitachi vendor range goes to the last rule"},
      {&other, 0x03, 120, 120, 253, "spin-up time above the normal value"},
      {&other, 0x01, 95, 100, 100, "below its worst"},
      {&fujitsu, 0x05, 80, 80, 90, "the maker's section overrides Common"},
      {&other, 0x05, 80, 80, 100, "Common"},
      {&other, 0x07, 80, 80, 100, "nothing: 100"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(model.GetNormalValue(*c.drive, c.id, c.current, c.worst), c.normal) << c.why;
  ::unsetenv("XDG_DATA_HOME");
}

// Three listed drives (a USB stick is not listed), refreshed through the broker.
TEST(HealthEvaluationTest, RefreshRatesLogsAndRaisesAlarmsOnce) {
  // Each attribute is id, current, worst, raw value and threshold. The raw values of 0x09 and 0xC2
  // supply the operating hours and the temperature checked later.
  fixture::HealthDisk samsung = fixture::health_disk("SAMSUNG SP2504C", plat::BusType::Sata,
                                                     {{0x01, 253, 253, 0, 0},
                                                      {0x05, 100, 100, 0, 36},
                                                      {0x09, 99, 99, 7200, 0},
                                                      {0xC2, 45, 60, 45, 0},
                                                      {0xBB, 100, 100, 0, 0}});
  // This drive reports neither temperature nor operating hours, which the last check of the test
  // depends on.
  fixture::HealthDisk hitachi = fixture::health_disk(
      "Hitachi HDS721010", plat::BusType::Ata, {{0x05, 150, 150, 0, 0}, {0x0A, 68, 68, 0, 36}});
  hitachi.serial = "HIT-123"; // a hyphen: the firmware names the folder
  hitachi.firmware = "FW010203";
  fixture::HealthDisk seagate = fixture::health_disk(
      "ST3500418AS", plat::BusType::Sata,
      {{0x01, 253, 253, 0, 0}, {0x03, 95, 100, 0, 0}, {0x07, 90, 90, 0, 0}, {0xE7, 52, 60, 52, 0}});
  seagate.serial = "";
  seagate.firmware = "3.AAE"; // a dot: neither names the folder, the disk signature does
  // The folder name shows the signature's bytes in the order they lie on the disk, so 0x0A0B0C0D
  // becomes 0D0C0B0A.
  seagate.mbr_signature = 0x0A0B0C0D;
  fixture::HealthDisk usb = fixture::health_disk("Stick", plat::BusType::Usb);
  fixture::ViewerMachine machine({samsung, hitachi, usb, seagate});
  std::ofstream(machine.Dir() / "DiskParameters.ini") << kParameters;
  fs::path script = machine.Dir() / "warn.sh";
  // printf repeats its format for each argument, so the bars show where one argument ends and the
  // next begins.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << (machine.Dir() / "ran").string()
                        << "\"\n";
  // A file made by ofstream has no execute permission, and the script could not be started without
  // it.
  fs::permissions(script, fs::perms::owner_all);

  ViewerFiles files({}, machine.Dir() / "HealthView");
  ASSERT_TRUE(files.WriteAppSetting("WarningExePath", script.string()));
  ASSERT_TRUE(files.WriteAppSetting("WarningExeOption", "\"a b\" c"));
  HealthViewModel model(files, LoadHealthSettings(files));
  model.ReadAllPages();
  ASSERT_EQ(model.EnumerateDrives(), 3);
  ASSERT_EQ(model.DriveList()[0].text, "ディスク 0 SAMSUNG SP2504C");
  EXPECT_EQ(model.DriveList()[2].text, "ディスク 3 ST3500418AS");
  // Bound once and read again after the refresh, so it has to refer to the model's own table. It
  // is indexed by disk number, not by list row: the Seagate is row 2 but entry 3, and the stick's
  // entry 2 stays empty.
  const DriveTable &d = model.Drives();
  EXPECT_EQ(d[0].maker_name, "Samsung");
  EXPECT_EQ(d[1].maker_name, "Hitachi") << "the second prefix matches";
  EXPECT_EQ(d[3].maker_name, "Seagate");
  EXPECT_EQ(d[2].disk_number, kNoDrive);
  EXPECT_EQ(d[0].hours_unit, kUnitHalfMinutes);
  EXPECT_EQ(d[1].firmware, "FW010203");

  plat::SystemTime now;
  // A fixed time makes the stamps in the log box and the history files predictable.
  now.year = 2024, now.month = 5, now.day = 1, now.hour = 9, now.minute = 30;
  model.RefreshHealthData(1, now);
  EXPECT_EQ(model.LastRefreshText(), "2024/05/01 09:30:00");
  // Samsung: 253 against normal 253 is 100; (100-36)x100/64 is 100; 99; temperature and the
  // vendor attribute are not rated.
  EXPECT_EQ(d[0].values[0], 100);
  EXPECT_EQ(d[0].values[1], 100);
  // Values follow the order of the page's entries, so index 3 is 0xC2 and index 4 is 0xBB.
  EXPECT_EQ(d[0].values[3], -1);
  EXPECT_EQ(d[0].values[4], -1);
  // Health is the average of the rated values, cut to a whole number: (100 + 100 + 99) / 3 gives
  // 99.
  EXPECT_EQ(d[0].health, 99);
  // Hitachi: 150 of 200 is 75; (68-36)x100/64 is 50.
  EXPECT_EQ(d[1].values[1], 50);
  // (75 + 50) / 2 is 62.5, cut to 62.
  EXPECT_EQ(d[1].health, 62);
  // Seagate: 253 on normal 100 rates 253 but counts 100; 95 below its worst: 95; normal value 0
  // from the table cannot rate.
  EXPECT_EQ(d[3].values[0], 253);
  EXPECT_EQ(d[3].values[2], -1);
  // (100 + 95) / 2 is 97.5, cut to 97; the unrated 0x07 and the temperature do not enter the
  // average.
  EXPECT_EQ(d[3].health, 97);
  EXPECT_EQ(model.Temperature(), 45);
  // The first listed drive is selected: 7200 half minutes / 120 = 60 hours.
  EXPECT_EQ(model.OperatingHours(), 60u);
  EXPECT_EQ(d[3].temperature, 52);
  EXPECT_TRUE(model.OverTemperature());

  const std::string log = files.LogBoxText();
  EXPECT_EQ(log.rfind("2024/05/01 09:30:00 - S.M.A.R.T.情報を更新しました。\r\n", 0), 0u);
  EXPECT_NE(log.find("[警告] ディスク 3 ST3500418AS : 温度が警告温度を超えています。[52 ℃]\r\n"),
            std::string::npos);
  // Attribute 0A rates exactly 50, which already counts as caution.
  EXPECT_NE(
      log.find("[注意] ディスク 1 Hitachi HDS721010 : 属性(0A)の値が注意レベルに達しています。"),
      std::string::npos);
  EXPECT_EQ(log.find("変化しました"), std::string::npos) << "the first rating logs no change";
  EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
  // Comparing the whole file also proves that one refresh appends a single reading.
  EXPECT_EQ(Slurp(files.SettingsFolder() / "SAMSUNG SP2504C_SN0001" / "TemperatureLog.dat"),
            "2024 05 01 09 30 00,45\r\n");
  EXPECT_TRUE(
      fs::exists(files.SettingsFolder() / "Hitachi HDS721010_FW010203" / "TemperatureLog.dat"));
  EXPECT_EQ(Slurp(files.SettingsFolder() / "ST3500418AS_0D0C0B0A" / "TemperatureLog.dat"),
            "2024 05 01 09 30 00,52\r\n");

  // The new value is passed before the old one, while the log line prints old -> new.
  model.LogAttributeChanges(d[1], 0x05, 140, 150);
  EXPECT_NE(files.LogBoxText().find(
                "ディスク 1 Hitachi HDS721010 : 属性(05)の値が変化しました [150] -> [140]\r\n"),
            std::string::npos);

  // The Hitachi drive's health raises the alarm: message and program once per run.
  plat::clear_recorded();
  AlarmDecision alarm = model.CheckAlarms();
  // Drive 3 is over its temperature at the same time, yet the health alarm takes precedence.
  EXPECT_EQ(alarm.kind, AlarmKind::Health);
  EXPECT_EQ(alarm.health, 62);
  EXPECT_EQ(alarm.message, "ハードディスクの状態が「警告」になりました。");
  ASSERT_TRUE(alarm.run_program);
  std::thread box = RaiseAlarm(alarm);
  ASSERT_TRUE(box.joinable());
  // The message is shown on the returned thread, so it must be joined before the recorded prompts
  // are read.
  box.join();
  ASSERT_EQ(plat::recorded().size(), 1u);
  EXPECT_EQ(plat::recorded()[0].question.caption, "HealthView");
  // The alarm program runs on its own: its file may exist before its line is in it.
  for (int i = 0; i < 1000 && Slurp(machine.Dir() / "ran") != "a b|c|"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Slurp(machine.Dir() / "ran"), "a b|c|");
  // The model remembers that it has raised the alarm: the kind is still reported, but both action
  // flags stay off.
  AlarmDecision again = model.CheckAlarms();
  EXPECT_EQ(again.kind, AlarmKind::Health);
  EXPECT_FALSE(again.show_message);
  EXPECT_FALSE(again.run_program);

  // With no drive in health alarm the temperature alarm speaks.
  HealthViewModel cool(files, LoadHealthSettings(files));
  // With the limit at 0 the lowest health, 62, no longer raises the alarm, which leaves room for
  // the temperature alarm. A new model is used because the first has already spent its message.
  cool.Settings().disk_health_warning = 0;
  cool.ReadAllPages();
  ASSERT_EQ(cool.EnumerateDrives(), 3);
  cool.RefreshHealthData(1, now);
  AlarmDecision hot = cool.CheckAlarms();
  EXPECT_EQ(hot.kind, AlarmKind::Temperature);
  EXPECT_NE(hot.message.find("ハードディスクの温度が警告温度を上回っています。"),
            std::string::npos);
  // A different selection only rates again.
  cool.SelectDrive(1);
  EXPECT_EQ(cool.Health(), 62);
  // The newly selected Hitachi has no temperature attribute, so the previous drive's 45 must not
  // linger.
  EXPECT_EQ(cool.Temperature(), 0);
}
