// The disk health judgement: drive list, makers, ratings, health, logs and alarms.
#include "health/viewer/health_evaluation.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "health/service/smart_ioctl.h"
#include "health/viewer/broker_client.h"
#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/text.h"

namespace {

constexpr uint8_t kIdPowerOnHours = 0x09;
constexpr uint8_t kIdTemperature = 0xC2;
constexpr uint8_t kIdTemperature2 = 0xE7;
// CutUtf8 applies this limit to DriveRecord::model, which also keeps LogLine's lines well inside
// its 512-byte buffer. The drive list text is built from the uncut model.
constexpr size_t kMaxModelBytes = 63;

// These lines are printf formats handed through LogLine's variable arguments, so the order and
// types of their fields must match the calls. This one takes six integers; the attribute lines
// take the disk number, the model as a C string, then the id, and the change lines add the old
// value before the new one.
constexpr const char *kLineHeader =
    "%04d/%02d/%02d %02d:%02d:%02d - S.M.A.R.T.情報を更新しました。\r\n";
constexpr const char *kLineCurrentChanged =
    "ディスク %d %s : 属性(%02X)の値が変化しました [%d] -> [%d]\r\n";
constexpr const char *kLineWorstChanged =
    "ディスク %d %s : 属性(%02X)のワースト値が変化しました [%d] -> [%d]\r\n";
constexpr const char *kLineCaution =
    "[注意] ディスク %d %s : 属性(%02X)の値が注意レベルに達しています。\r\n";
constexpr const char *kLineWarning =
    "[警告] ディスク %d %s : 属性(%02X)の値が警告レベルに達しています。\r\n";
constexpr const char *kLineDanger =
    "[危険] ディスク %d %s : 属性(%02X)の値が危険レベルに達しています。\r\n";
constexpr const char *kLineOverTemperature =
    "[警告] ディスク %d %s : 温度が警告温度を超えています。[%d ℃]\r\n";
constexpr const char *kMessageWarning = "ハードディスクの状態が「警告」になりました。";
constexpr const char *kMessageDanger = "ハードディスクの状態が「危険」になりました。\n"
                                       "すぐにハードディスクの使用を中止してください。";
constexpr const char *kMessageTemperature =
    "ハードディスクの温度が警告温度を上回っています。\n"
    "コンピュータの電源を切り、ハードディスクを冷却して様子を見てください。";

struct Maker {
  int32_t code;
  const char *name;
};
// In probe order.
constexpr Maker kMakers[] = {{kMakerFujitsu, "Fujitsu"}, {kMakerHitachi, "Hitachi"},
                             {kMakerToshiba, "Toshiba"}, {kMakerMaxtor, "Maxtor"},
                             {kMakerQuantum, "Quantum"}, {kMakerSeagate, "Seagate"},
                             {kMakerSamsung, "Samsung"}, {kMakerWesternDigital, "WesternDigital"},
                             {kMakerIbm, "Ibm"}};
// More prefixes than any maker has: a damaged count cannot make the scan run away.
constexpr int kMaxPrefixes = 1024;

// Formats in two passes: the first vsnprintf writes nothing and returns the length, the second
// fills a string of exactly that size. The first pass uses up its argument list, hence the copy.
// The second is given size() + 1 because vsnprintf also writes a terminating NUL, which lands on
// the string's own terminator. A formatting error gives an empty string.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

// Compares byte by byte, ignoring case. The casts to unsigned char are needed because toupper is
// undefined for negative char values, which bytes of a non-ASCII model can be. An empty prefix
// matches any text.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// EvaluateAttributes leaves these ids unrated unless EvaluateVendor is set. GetNormalValue has a
// narrower range of its own, without 0xB8, so a change here does not carry over to it.
bool IsVendorSpecific(uint8_t id) { return id == 0xB8 || (id >= 0xBB && id <= 0xBE); }
bool IsTemperature(uint8_t id) { return id == kIdTemperature || id == kIdTemperature2; }

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t max) {
  if (text.size() <= max)
    return text;
  // text[n] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the cut
  // would split a character, so the cut moves back to that character's lead byte. With max 63 and
  // a three-byte character at bytes 62 to 64, text[63] is a continuation byte and the result keeps
  // 62 bytes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  text.resize(n);
  return text;
}

// The raw entry of the first attribute with one of the ids, scanning at most 42 entries.
const uint8_t *FindEntry(const SmartPage &page, uint8_t id, uint8_t other_id) {
  // The table starts after two bytes, in entries of 12: id at 0, current value at 3, worst at 4,
  // raw value from 5. Forty-two entries end at byte 506. The size check keeps the whole entry
  // inside the page, so callers may read its raw bytes without a check of their own.
  for (size_t at = 2, n = 0; n < 42 && at + 12 <= page.size(); ++n, at += 12)
    if (page[at] == id || page[at] == other_id)
      return page.data() + at;
  return nullptr;
}

// A NUL-terminated text at `offset` of a reply, bounded by the reply.
std::string TextAt(const std::vector<uint8_t> &reply, uint32_t offset) {
  // The offset comes from the device's reply, so it is checked before an iterator is formed from
  // it. A text without a NUL ends at the end of the reply.
  if (offset >= reply.size())
    return {};
  const auto begin = reply.begin() + offset;
  return std::string(begin, std::find(begin, reply.end(), 0));
}

// The model text of a drive from its device descriptor, through the broker; empty on failure.
std::string QueryModel(int disk) {
  const uint64_t handle = RemoteCreateFile(Format("\\\\.\\PHYSICALDRIVE%d", disk));
  if (handle == kRemoteInvalidHandle)
    return {};
  std::vector<uint8_t> query(storage_query::kQuerySize, 0);
  std::vector<uint8_t> reply(2048, 0);
  uint32_t returned = 0;
  const int ok = RemoteDeviceIoControl(handle, kIoctlStorageQueryProperty, query.data(),
                                       storage_query::kQuerySize, reply.data(), 2048, &returned);
  // The handle belongs to the service process and is closed before the result is looked at, so the
  // failure path closes it too.
  RemoteCloseHandle(handle);
  if (!ok)
    return {};
  // An offset of 0 points at the descriptor's first byte, 0x28 '(': no vendor text.
  const std::string vendor =
      TextAt(reply, plat::le32(reply.data() + storage_query::kVendorIdOffset));
  const std::string product =
      TextAt(reply, plat::le32(reply.data() + storage_query::kProductIdOffset));
  // Vendor and product are joined as they stand, with no blank added, because the maker prefixes
  // are compared with the start of this text. The bytes are read as code page 932; if they do not
  // convert, the raw bytes are returned instead.
  const std::string ansi = (!vendor.empty() && vendor[0] != '(') ? vendor + product : product;
  auto text = plat::text::cp932_to_utf8(ansi);
  return text ? *text : ansi;
}

// IDENTIFY text holds two characters per 16-bit word with the first in the high byte, so each pair
// is swapped: bytes "BA" "DC" read as "ABCD". The text ends at the first NUL, or after all eight
// characters when there is none.
std::string FirmwareOf(const SmartPage &identify) {
  std::string fw;
  for (int i = 46; i < 54; i += 2) {
    fw += static_cast<char>(identify[i + 1]);
    fw += static_cast<char>(identify[i]);
  }
  return fw.substr(0, fw.find('\0'));
}

// Chooses how the raw power-on value is read, from the maker and the start of the model. It needs
// maker_code and model, so RecogniseMaker has to run first. A maker without a case of its own, the
// unknown one included, counts in hours.
int32_t HoursUnitOf(const DriveRecord &d, const SmartPage &identify) {
  switch (d.maker_code) {
  case kMakerFujitsu: {
    // Word 80 is the ATA major version word, with one bit per supported version; 0 and 0xFFFF mean
    // that none is reported. The highest set bit from 14 down to 1 decides: 0x00FE gives 7 and
    // seconds, 0x01FE gives 8 and hours.
    const uint16_t major = plat::le16(identify.data() + 2 * 80);
    if (major == 0 || major == 0xFFFF)
      return kUnitSeconds;
    int top = 0;
    for (int bit = 14; bit >= 1; --bit)
      if (major & (1u << bit)) {
        top = bit;
        break;
      }
    return top >= 8 ? kUnitHours : kUnitSeconds;
  }
  case kMakerHitachi:
    return StartsNoCase(d.model, "HITACHI_DK") ? kUnitMinutes : kUnitHours;
  case kMakerMaxtor:
    return StartsNoCase(d.model, "MAXTOR 6H") || StartsNoCase(d.model, "MAXTOR 4K") ||
                   StartsNoCase(d.model, "MAXTOR 6L0") || StartsNoCase(d.model, "MAXTOR 7H500")
               ? kUnitHours
               : kUnitMinutes;
  case kMakerSamsung:
    return StartsNoCase(d.model, "SAMSUNG SV") || StartsNoCase(d.model, "SAMSUNG SP") ||
                   StartsNoCase(d.model, "SAMSUNG HM")
               ? kUnitHalfMinutes
               : kUnitHours;
  default:
    return kUnitHours;
  }
}

} // namespace

// ---- settings, states and labels ----

HealthSettings LoadHealthSettings(const ViewerFiles &files) {
  // The second argument is the value used when the setting is absent. These defaults repeat the
  // member initialisers of HealthSettings, so a changed default has to be changed in both places.
  HealthSettings s;
  s.view_health_view = files.ReadAppSettingNumber("ViewHealthView", 1);
  s.startup_entry = files.ReadAppSettingNumber("StartUpEntry", 0);
  s.evaluate_vendor = files.ReadAppSettingNumber("EvaluateVendor", 0);
  s.warning_msg = files.ReadAppSettingNumber("WarningMsg", 1);
  s.warning_temperature = files.ReadAppSettingNumber("WarningTemperature", 50);
  s.disk_health_warning = files.ReadAppSettingNumber("DiskHealthWarning", 75);
  s.disk_health_danger = files.ReadAppSettingNumber("DiskHealthDanger", 50);
  s.attribute_caution = files.ReadAppSettingNumber("AttributeCaution", 50);
  s.attribute_warning = files.ReadAppSettingNumber("AttributeWarning", 25);
  s.attribute_danger = files.ReadAppSettingNumber("AttributeDanger", 10);
  s.update_time = files.ReadAppSettingNumber("UpdateTime", 5);
  LoadWarningProgram(files, s);
  return s;
}

void LoadWarningProgram(const ViewerFiles &files, HealthSettings &s) {
  s.warning_exe = files.ReadAppSettingNumber("WarningExe", 1);
  files.ReadAppSetting("WarningExePath", s.warning_exe_path, 260);
  files.ReadAppSetting("WarningExeOption", s.warning_exe_option, 520);
}

// Each limit belongs to the worse state: with the defaults 50, 25 and 10, a value of 51 is good,
// 50 caution, 25 warning and 10 danger. The test for unrated comes after the limits, so -1 reaches
// it as long as no limit is below -1.
AttributeState AttributeStateOf(int v, const HealthSettings &s) {
  if (v > s.attribute_caution)
    return kStateGood;
  if (v > s.attribute_warning)
    return kStateCaution;
  if (v > s.attribute_danger)
    return kStateWarning;
  if (v < 0)
    return kStateNotRated;
  return kStateDanger;
}

HealthLabel DriveHealthLabel(int h, const HealthSettings &s) {
  if (h < 0)
    return {"不明", "", std::nullopt};
  // With the defaults 75 and 50, a health of 76 is good, 75 is a warning and 50 is danger. The
  // health is a mean of ratings capped at 100, so it stays within the first range's upper end.
  const std::string percent = Format("( %3d %% )", h);
  if (h > s.disk_health_warning && h <= 100)
    return {"良好", percent, 0x0000FF};
  if (h > s.disk_health_danger && h <= s.disk_health_warning)
    return {"警告", percent, 0xFF8C00};
  return {"危険", percent, 0xFF0000};
}

std::optional<uint32_t> TemperatureColour(uint32_t t, uint32_t warning) {
  if (t >= warning + 5)
    return 0xFF0000;
  if (t >= warning)
    return 0xFF8C00;
  if (t != 0)
    return 0x0000FF;
  return std::nullopt;
}

int32_t PageTemperature(const SmartPage &page) {
  const uint8_t *e = FindEntry(page, kIdTemperature, kIdTemperature2);
  return e ? e[5] : 0;
}

uint32_t PageOperatingHours(const SmartPage &page, int32_t unit) {
  const uint8_t *e = FindEntry(page, kIdPowerOnHours, kIdPowerOnHours);
  if (!e)
    return 0;
  // Four of the six raw bytes are used. Divisions drop the remainder: a raw 7200 is 120 hours in
  // minutes, 60 in half minutes and 2 in seconds. A unit not yet set (0) falls to the default and
  // is taken as hours.
  const uint32_t raw = plat::le32(e + 5);
  switch (unit) {
  case kUnitMinutes:
    return raw / 60;
  case kUnitHalfMinutes:
    return raw / 2 / 60;
  case kUnitSeconds:
    return raw / 60 / 60;
  default:
    return raw;
  }
}

// ---- alarms ----

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= line.size())
      return args;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // 2n backslashes before a quote give n and the quote delimits; 2n+1 give n and a quote.
        arg.append(slashes / 2, '\\');
        if (slashes % 2)
          arg += '"';
        else
          quoted = !quoted;
        // The quote itself is passed over by the loop's own increment, so it is not copied and the
        // blank test below does not see it.
        continue;
      }
      arg.append(slashes, '\\');
      if (i >= line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t')))
        break;
      arg += line[i];
    }
    args.push_back(std::move(arg));
  }
}

// The program is started without waiting for it, and a failed start is not reported. The message
// text is copied into the thread, so the decision may be destroyed while the box is open. The
// caller must join or detach a joinable result, since destroying a joinable std::thread ends the
// process.
std::thread RaiseAlarm(const AlarmDecision &alarm) {
  if (alarm.run_program) {
    plat::ProcessOptions options;
    (void)plat::Process::start(alarm.program, SplitCommandLine(alarm.options), options);
  }
  if (!alarm.show_message)
    return {};
  // The box waits for its answer on a thread of its own, so the refresh goes on.
  return std::thread(
      [text = alarm.message] { plat::message(text, "HealthView", plat::Icon::Warning); });
}

// ---- the model ----

HealthViewModel::HealthViewModel(ViewerFiles &files, HealthSettings settings)
    : files_(files), settings_(std::move(settings)) {}

// A line longer than 511 bytes is cut, not overrun. The text goes to the log exactly as formatted,
// so each format carries its own line end.
void HealthViewModel::LogLine(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  files_.AppendLog(buffer);
}

// Must run before EnumerateDrives, which takes the firmware and the Fujitsu hours unit from the
// IDENTIFY pages read here. It covers each disk number whether or not a drive answers, because the
// list does not exist yet.
void HealthViewModel::ReadAllPages() {
  pages_ = SmartPageSet{};
  for (uint8_t disk = 0; disk < kMaxHealthDrives; ++disk) {
    ProbeDiskBus(pages_, disk);
    EnableSmart(pages_, disk);
    ReadSmartData(pages_, disk, pages_.attributes[disk], 0);
    ReadSmartData(pages_, disk, pages_.thresholds[disk], 1);
    ReadIdentify(pages_, disk, pages_.identify[disk]);
  }
}

// Goes through the makers in table order and stops at the first prefix that matches, so the order
// matters where prefixes overlap. A maker without a prefix count is passed over, a missing
// numbered prefix does not stop the scan, and a count of zero or less tries none.
void HealthViewModel::RecogniseMaker(DriveRecord &drive) {
  for (const Maker &maker : kMakers) {
    std::string count_text;
    if (!files_.ReadDiskParameter(maker.name, "prefixcount", count_text))
      continue;
    const int count = std::min(DecimalPrefix(count_text), kMaxPrefixes);
    for (int i = 1; i <= count; ++i) {
      std::string prefix;
      if (files_.ReadDiskParameter(maker.name, Format("prefix%d", i), prefix) &&
          StartsNoCase(drive.model, prefix)) {
        drive.maker_code = maker.code;
        drive.maker_name = maker.name;
        return;
      }
    }
  }
  drive.maker_code = kMakerUnknown;
  drive.maker_name = "UnKnown";
}

int HealthViewModel::EnumerateDrives() {
  // Two index spaces meet here: drives_ is indexed by disk number and has gaps, while list_ is
  // dense and selected_ is a position in it. If disks 0 and 2 answer, list position 1 leads to
  // drives_[2]. Clearing the table also forgets the earlier attribute values, so the next
  // evaluation logs no changes.
  drives_ = DriveTable{};
  list_.clear();
  auto machine = plat::current_machine();
  const bool nt6 = machine && (*machine)->windows_major() == 6;
  for (int disk = 0; disk < kMaxHealthDrives; ++disk) {
    DriveGeometry geometry;
    const uint8_t n = static_cast<uint8_t>(disk);
    if ((nt6 ? QueryDiskGeometryEx(n, geometry) : QueryDiskGeometry(n, geometry)) == 0)
      continue;
    const std::string model = QueryModel(disk);
    list_.push_back({Format("ディスク %d %s", disk, model.c_str()), disk});
    DriveRecord &d = drives_[disk];
    d.disk_number = n;
    d.model = CutUtf8(model, kMaxModelBytes);
    d.firmware = FirmwareOf(pages_.identify[disk]);
    RecogniseMaker(d);
  }
  for (const auto &item : list_)
    drives_[item.disk].hours_unit = HoursUnitOf(drives_[item.disk], pages_.identify[item.disk]);
  selected_ = list_.empty() ? -1 : 0;
  return static_cast<int>(list_.size());
}

DriveRecord *HealthViewModel::SelectedRecord() {
  if (selected_ < 0 || selected_ >= static_cast<int>(list_.size()))
    return nullptr;
  return &drives_[list_[selected_].disk];
}

// An index out of range keeps the present selection, but the drives are still rated again.
void HealthViewModel::SelectDrive(int list_index) {
  if (list_index >= 0 && list_index < static_cast<int>(list_.size()))
    selected_ = list_index;
  RefreshHealthData(0);
}

void HealthViewModel::RefreshHealthData(int full) { RefreshHealthData(full, plat::now_local()); }

void HealthViewModel::RefreshHealthData(int full, const plat::SystemTime &now) {
  // The order counts: the header is logged before the lines that belong to it, and the attribute
  // pages are read anew before the temperature log and the rating use them. Thresholds and
  // IDENTIFY data are not read again. With any other value of full, the pages already held are
  // rated again.
  if (full == 1) {
    files_.AppendLog("");
    last_refresh_ = Format("%04d/%02d/%02d %02d:%02d:%02d", now.year, now.month, now.day, now.hour,
                           now.minute, now.second);
    LogLine(kLineHeader, now.year, now.month, now.day, now.hour, now.minute, now.second);
    for (uint8_t disk = 0; disk < kMaxHealthDrives; ++disk) {
      pages_.attributes[disk].fill(0);
      ReadSmartData(pages_, disk, pages_.attributes[disk], 0);
    }
    WriteTemperatureLog(now);
  }
  EvaluateAttributes(full);
  UpdateTemperature();
  UpdateOperatingHours();
  if (full == 1)
    files_.AppendLog("\r\n");
}

uint32_t HealthViewModel::GetNormalValue(const DriveRecord &d, uint8_t id, uint8_t c,
                                         uint8_t w) const {
  // The normal value starts at 100, is replaced by the "Common" entry and then by the maker's own
  // entry, so the maker's wins. Keys are lower-case hex without padding: id 0x09 is "9" and id
  // 0xC2 is "c2". The rules below can still override the table.
  uint32_t n = 100;
  const std::string key = Format("%x", id);
  std::string value;
  if (files_.ReadDiskParameter("Common", key, value))
    n = static_cast<uint32_t>(DecimalPrefix(value));
  if (!d.maker_name.empty() && files_.ReadDiskParameter(d.maker_name, key, value))
    n = static_cast<uint32_t>(DecimalPrefix(value));
  const bool vendor_range = id >= 0xBB && id <= 0xBE;
  if (d.maker_code == kMakerMaxtor && StartsNoCase(d.model, "MAXTOR 6L0"))
    return 100;
  // A current value above the normal one shows that the drive counts on a larger scale, so the
  // rating takes that scale's top instead. For Hitachi and IBM with a normal value of 100, a
  // current value of 150 gives 200 and one of 210 gives 253.
  if ((d.maker_code == kMakerSamsung || d.maker_code == kMakerMaxtor) && !vendor_range && c > n)
    return 253;
  const bool hitachi = d.maker_code == kMakerHitachi || d.maker_code == kMakerIbm;
  if (!(hitachi && vendor_range)) {
    if (hitachi && c > n)
      return c <= 200 ? 200 : 253;
    if (id == 3 && c > n)
      return 253;
  }
  // A current value below the worst one, and no higher than 100, is rated on a scale of 100
  // whatever the table says: with a table value of 200, current 95 and worst 100 give 100.
  if (c < w && c <= 100)
    return 100;
  return n;
}

// Compares the new values with those of the last evaluation, so it has to be called before the
// record is overwritten. The slot is found by id, not position. On the first evaluation the stored
// ids are all 0 and nothing is logged. Temperatures are left out; they have a history of their
// own.
void HealthViewModel::LogAttributeChanges(const DriveRecord &d, uint8_t id, uint8_t current,
                                          uint8_t worst) {
  if (id == 0 || IsTemperature(id))
    return;
  for (int i = 0; i < kAttributeSlots; ++i) {
    if (d.ids[i] != id)
      continue;
    if (current != d.current[i])
      LogLine(kLineCurrentChanged, d.disk_number, d.model.c_str(), id, d.current[i], current);
    if (worst != d.worst[i])
      LogLine(kLineWorstChanged, d.disk_number, d.model.c_str(), id, d.worst[i], worst);
  }
}

void HealthViewModel::EvaluateAttributes(int full) {
  for (const auto &item : list_) {
    DriveRecord &d = drives_[item.disk];
    const SmartPage &page = pages_.attributes[item.disk];
    const SmartPage &limits = pages_.thresholds[item.disk];
    uint32_t sum = 0, rated = 0;
    for (int i = 0; i < kAttributeSlots; ++i) {
      const uint8_t *e = page.data() + 2 + 12 * i;
      const uint8_t id = e[0];
      if (id == 0)
        continue;
      LogAttributeChanges(d, id, e[3], e[4]);
      d.ids[i] = id;
      d.current[i] = e[3];
      d.worst[i] = e[4];
      d.thresholds[i] = limits[2 + 12 * i + 1];
      std::copy_n(e + 5, 6, d.raw[i].begin());

      int32_t r = -1;
      if (IsTemperature(id) || (IsVendorSpecific(id) && settings_.evaluate_vendor == 0)) {
        r = -1;
      } else {
        const uint32_t n = GetNormalValue(d, id, d.current[i], d.worst[i]);
        const uint32_t c = d.current[i], t = d.thresholds[i];
        // With a threshold the rating is the share of the way from threshold to normal value:
        // current 80, threshold 60 and normal 100 give 20 * 100 / 40 = 50. At or below the
        // threshold it is 0, which also keeps the unsigned subtraction from wrapping. Without a
        // threshold below the normal value it is current against normal: 80 of 100 gives 80.
        if (t != 0 && n > t)
          r = static_cast<int32_t>(c > t ? (c - t) * 100 / (n - t) : 0);
        else if (n != 0) // a normal value of 0 cannot rate: the slot stays unrated
          r = static_cast<int32_t>(c * 100 / n);
      }
      d.values[i] = r;
      // A rating can pass 100 when the current value is above the normal one. It is capped for the
      // mean only, so one high attribute cannot hide a low one: 120 and 40 give (100 + 40) / 2 =
      // 70. Unrated slots count in neither sum nor divisor, while a rating of 0 counts in both.
      if (r >= 0) {
        sum += static_cast<uint32_t>(std::min(r, 100));
        ++rated;
      }
      if (full == 1 && r <= settings_.attribute_caution) {
        if (r > settings_.attribute_warning)
          LogLine(kLineCaution, d.disk_number, d.model.c_str(), id);
        else if (r > settings_.attribute_danger)
          LogLine(kLineWarning, d.disk_number, d.model.c_str(), id);
        else if (r >= 0)
          LogLine(kLineDanger, d.disk_number, d.model.c_str(), id);
      }
    }
    d.health = rated > 0 ? static_cast<int32_t>(sum / rated) : -1;
  }
  // Without a selected drive, the value shown keeps what it last held.
  if (DriveRecord *selected = SelectedRecord())
    health_ = selected->health;
}

void HealthViewModel::UpdateTemperature() {
  for (const auto &item : list_)
    drives_[item.disk].temperature = PageTemperature(pages_.attributes[item.disk]);
  if (DriveRecord *selected = SelectedRecord())
    temperature_ = selected->temperature;
}

// Uses the unit EnumerateDrives stored in each record, so the drives have to be listed first.
void HealthViewModel::UpdateOperatingHours() {
  for (const auto &item : list_) {
    DriveRecord &d = drives_[item.disk];
    d.operating_hours = PageOperatingHours(pages_.attributes[item.disk], d.hours_unit);
  }
  if (DriveRecord *selected = SelectedRecord())
    hours_ = selected->operating_hours;
}

std::filesystem::path HealthViewModel::GetDriveFolder(int disk) {
  auto item = std::find_if(list_.begin(), list_.end(),
                           [disk](const DriveListItem &i) { return i.disk == disk; });
  if (item == list_.end())
    return {};
  // The folder's identity is the serial number, then the firmware text if it is plain, then bytes
  // 440 to 443 of the first sector, where a master boot record keeps its disk signature. Those
  // bytes are written in disk order: 12 34 AB CD gives "1234ABCD". The drive is opened only for
  // this last choice, and a failed or short read gives "00000000".
  std::string identity = SerialIdentity(pages_.identify[disk].data());
  if (identity.empty() && IsPlainIdentity(drives_[disk].firmware))
    identity = drives_[disk].firmware;
  if (identity.empty()) {
    uint8_t sector[512] = {};
    uint32_t read = 0;
    int ok = 0;
    const uint64_t handle = RemoteCreateFile(Format("\\\\.\\PhysicalDrive%d", disk));
    if (handle != kRemoteInvalidHandle) {
      ok = RemoteReadFile(handle, sector, &read);
      RemoteCloseHandle(handle);
    }
    identity = ok && read >= 444
                   ? Format("%02X%02X%02X%02X", sector[440], sector[441], sector[442], sector[443])
                   : "00000000";
  }
  return files_.DriveFolder(item->text, identity);
}

void HealthViewModel::WriteTemperatureLog(const plat::SystemTime &time) {
  // The flag is set afresh on each full refresh and stays as it is when drives are only rated
  // again; CheckAlarms reads it. The temperature comes from the page because the record is not
  // updated until later in the refresh. A drive without a temperature attribute is written to its
  // history as 0.
  over_temperature_ = false;
  for (const auto &item : list_) {
    const DriveRecord &d = drives_[item.disk];
    const int32_t t = PageTemperature(pages_.attributes[item.disk]);
    files_.AppendTemperature(GetDriveFolder(item.disk), time, t);
    if (!d.model.empty() && t >= settings_.warning_temperature) {
      over_temperature_ = true;
      LogLine(kLineOverTemperature, d.disk_number, d.model.c_str(), t);
    }
  }
}

AlarmDecision HealthViewModel::CheckAlarms() {
  AlarmDecision alarm;
  // The first drive in disk order at or below the warning limit decides, even if a later one is
  // worse. A health alarm takes precedence over temperature, which is looked at only when no drive
  // qualifies.
  for (const DriveRecord &d : drives_)
    if (d.disk_number != kNoDrive && !d.model.empty() && d.health >= 0 &&
        d.health <= settings_.disk_health_warning) {
      alarm.kind = AlarmKind::Health;
      alarm.health = d.health;
      break;
    }
  if (alarm.kind == AlarmKind::None) {
    if (!over_temperature_)
      return alarm;
    alarm.kind = AlarmKind::Temperature;
  }
  // Each allowance starts at 1 and is not refilled here, so one model asks for at most one message
  // and one program start. Later alarms still return their kind, with both requests false. With a
  // danger limit of 50, a health of 60 takes the warning text and 50 the danger text.
  if (settings_.warning_msg == 1 && message_allowance_ > 0) {
    --message_allowance_;
    alarm.show_message = true;
    alarm.message = alarm.kind == AlarmKind::Temperature          ? kMessageTemperature
                    : alarm.health > settings_.disk_health_danger ? kMessageWarning
                                                                  : kMessageDanger;
  }
  // Read again at each alarm, so a change to the warning program takes effect without a restart.
  // The other settings keep the values the model holds.
  LoadWarningProgram(files_, settings_);
  if (settings_.warning_exe == 1 && program_allowance_ > 0 && !settings_.warning_exe_path.empty()) {
    --program_allowance_;
    alarm.run_program = true;
    alarm.program = settings_.warning_exe_path;
    alarm.options = settings_.warning_exe_option;
  }
  return alarm;
}
