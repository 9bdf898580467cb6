// Network adapter registration in the offline SYSTEM hive, for XP and for later generations.
#include "tools/bootmender/engine/network_adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/bootmender/engine/offline_hive.h"
#include "tools/bootmender/inf_reader.h"

namespace reg = plat::registry;
using reg::Key;
using reg::Root;

namespace {

// Writes the registry entries that make one network adapter known to a copied Windows, in one
// variant for XP and one for later generations. Both begin by loading the copy's hive, reading the
// service from the INF and claiming a free network class index; from then on each way out has to
// unload the hive. Values are written without reporting failures, so success means that the class
// and linkage keys could be made and the hive unloaded. The entries refer to each other through
// the adapter's GUID and the class index, which must be the same wherever they appear.
constexpr const char *kNetClass = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char *kNsiInterfaces = "Control\\Nsi\\{eb004a11-9b1a-11d4-9123-0050047759bc}\\10";
constexpr const char *kTunnelGuid6 = "{2E83F661-4719-4D2F-900D-6624D1760500}";
// Counted in UTF-16 units, not bytes.
constexpr size_t kPipeTextLimit = 1024;
// The search for a free index ends below this, so the index it claims fits the four digits of a
// class key name.
constexpr uint32_t kMaxClassIndex = 10000;

// A key of the loaded hive that values are written into as far as they go: a value that
// cannot be set is skipped and the registration goes on.
class HiveKey {
public:
  // The outcome is kept, not reported: when the key cannot be made, the writes through this object
  // do nothing. Code that depends on the key has to ask ok() itself.
  explicit HiveKey(const std::string &path) : key_(Key::create(Root::LocalMachine, path)) {}
  bool ok() const { return key_.ok(); }
  void Raw(std::string_view name, uint32_t type, const std::vector<uint8_t> &data) {
    if (key_.ok())
      (void)key_->set_value(name, type, data);
  }
  void Dword(std::string_view name, uint32_t value) {
    if (key_.ok())
      (void)key_->set_dword(name, value);
  }
  void Text(std::string_view name, std::string_view text, uint32_t type = reg::kRegSz) {
    Raw(name, type, TextBytes(text));
  }
  void Multi(std::string_view name, const std::vector<std::string> &strings) {
    Raw(name, reg::kRegMultiSz, MultiTextBytes(strings));
  }
  // A multi-string written as a text in which "|" separates the strings: every "|" becomes a
  // NUL and one more NUL follows, so a text ending in "|" ends in two.
  void PipeText(std::string_view name, std::string_view text) {
    std::u16string units = plat::text::utf8_to_utf16(text);
    // The cut comes before the closing NUL is added, so a value holds at most 1025 units. Longer
    // text loses its end without any failure.
    units.resize(std::min(units.size(), kPipeTextLimit));
    for (char16_t &u : units)
      if (u == u'|')
        u = u'\0';
    units += u'\0';
    Raw(name, reg::kRegMultiSz, plat::text::utf16le_bytes(units));
  }

private:
  plat::Result<Key> key_;
};

// Builds one route string, each word in its own quotes with a space between: the words NetBT and
// Tcpip become "NetBT" "Tcpip".
std::string Quoted(std::initializer_list<std::string> words) {
  std::string out;
  for (const auto &w : words)
    out += (out.empty() ? "\"" : " \"") + w + "\"";
  return out;
}

// The prefix must end with a backslash. Index 7 gives the prefix followed by Control\Class\, the
// class GUID and \0007.
std::string ClassKey(const std::string &prefix, uint32_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u", index);
  return prefix + "Control\\Class\\" + kNetClass + "\\" + buf;
}

// The form in which a device's Driver value names its class entry, relative to Control\Class. The
// number must be formatted as in ClassKey, or the device would point at a key that does not exist.
std::string DriverValue(uint32_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "\\%04u", index);
  return kNetClass + std::string(buf);
}

// A text longer than the field is cut to its capacity. The length stored is the number of bytes
// copied, not of characters, and the rest of the field keeps the zeros it got from BaseRecord.
void PutUtf16(uint8_t *field, size_t capacity, std::string_view text, uint16_t &bytes) {
  std::vector<uint8_t> data = TextBytes(text);
  size_t n = std::min(data.size(), capacity);
  std::memcpy(field, data.data(), n);
  bytes = static_cast<uint16_t>(n);
}

NsiInterfaceRecord BaseRecord() {
  NsiInterfaceRecord r;
  // The record is written to the registry as raw memory, so the fields that a caller does not set,
  // and any padding, must be zero and not leftover stack content.
  std::memset(&r, 0, sizeof r);
  r.marker = 0x01AE;
  r.version = 0x0484;
  r.field1072 = 1;
  std::memset(r.tail, 0xFF, sizeof r.tail);
  return r;
}

// There is no length check: the list must fit the field. A shorter list leaves the remaining bytes
// as they were.
void PutBytes(uint8_t *field, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), field);
}

// The hive's state while one registration runs.
struct Registration {
  // Path below HKLM of the loaded hive's control set, ending with a backslash so that key names
  // are appended directly.
  std::string prefix;
  // The XP variant also writes a second class entry at index + 1.
  uint32_t index = 0; // N
  InfServiceRecord service;
};

// Loads the hive and makes the adapter's class key; nullopt (hive unloaded) on failure.
std::optional<Registration> Begin(const std::string &systemHivePath, const std::string &modelId,
                                  const std::string &infPath) {
  auto controlSet = LoadSystemHive(systemHivePath);
  if (!controlSet)
    return std::nullopt;
  Registration r;
  CInfReader inf;
  // An INF that cannot be located or loaded does not stop the registration; the results of the
  // load and of the lookup are not checked.
  if (auto file = TargetFile(infPath))
    inf.Load(*file);
  inf.FindServiceByHardwareId(plat::text::utf8_to_utf16(modelId), r.service);
  r.prefix = ControlSetPrefix(*controlSet);
  // Takes the first gap, not the number after the last entry: with 0000 and 0002 present the index
  // becomes 1. A key that cannot be opened counts as free, and the creation below then decides.
  while (r.index < kMaxClassIndex &&
         Key::open(Root::LocalMachine, ClassKey(r.prefix, r.index)).ok())
    ++r.index;
  if (r.index >= kMaxClassIndex ||
      !Key::create(Root::LocalMachine, ClassKey(r.prefix, r.index)).ok()) {
    // The caller gets only nullopt and returns at once, so the hive has to be unloaded here.
    UnloadTargetHive();
    return std::nullopt;
  }
  return r;
}

// Copies the running machine's device key of the adapter into the copy and points its first
// instance at the new class entry. Skipped when the running Enum\PCI has no such device.
void CopyDeviceTreeEntry(const Registration &r, const std::string &modelId,
                         const SDB_RECORD &record) {
  // The id must go beyond the four characters of "PCI\"; on a shorter text the substr below could
  // throw.
  if (modelId.size() <= 4)
    return;
  // "PCI\VEN_1022&DEV_1102&SUBSYS_00000000" gives "VEN_1022&DEV_1102", 17 characters. Subsystem
  // and revision therefore play no part in finding the device.
  std::string wanted = modelId.substr(4, 17);
  // This is the running system's registry, not the loaded copy; only the target path below carries
  // the copy's prefix.
  auto pci = Key::open(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\PCI");
  if (!pci.ok())
    return;
  auto names = pci->subkeys();
  if (!names.ok())
    return;
  for (const auto &name : *names) {
    if (!plat::text::iequals_windows(name.substr(0, 17), wanted))
      continue;
    std::string target = r.prefix + "Enum\\PCI\\" + name + "\\";
    CopyRegistryTree("SYSTEM\\CurrentControlSet\\Enum\\PCI\\" + name + "\\", target);
    // The instance name is read from the copied tree and not from the source, so when the copying
    // brought no instance the function ends here and writes nothing.
    auto device = Key::open(Root::LocalMachine, target);
    auto instance =
        device.ok() ? device->enum_subkey(0) : plat::Result<std::string>(device.error());
    if (!instance.ok())
      return;
    HiveKey inst(target + *instance);
    // These replace values that came along from the running system. Its Driver value would name a
    // class index of that system, which in the copy may belong to another adapter or to none.
    inst.Text("ClassGUID", kNetClass);
    inst.Text("Class", "Net");
    inst.Dword("ConfigFlags", 0);
    inst.Text("Driver", DriverValue(r.index));
    inst.Text("Service", FieldText(record.service.serviceName));
    inst.Text("DeviceDesc", FieldText(record.service.displayName));
    HiveKey params(target + *instance + "\\Device Parameters");
    params.Dword("InstanceIndex", 1);
    // Only the first matching device key is handled; a second card with the same vendor and device
    // but another subsystem is not copied.
    return;
  }
}

// The class entry's values both variants write first.
void WriteClassEntry(HiveKey &cls, const Registration &r, const std::string &modelId,
                     const std::string &driverDesc, const std::string &instanceGuid) {
  cls.Text("BusType", "5");
  cls.Text("ComponentId", modelId);
  cls.Text("MatchingDeviceId", modelId);
  cls.Text("DriverDesc", driverDesc);
  // Ties the class entry to the rest: the same GUID follows "\Device\" in the linkage values and
  // names the adapter's key under Tcpip\Parameters\Interfaces.
  cls.Text("NetCfgInstanceId", instanceGuid);
  cls.Text("InfSection", plat::text::utf16_to_utf8(r.service.installSection));
}

// The memory layout of the structure is the stored format, so reordering or resizing its fields
// changes what the copied Windows reads.
std::vector<uint8_t> RecordBytes(const NsiInterfaceRecord &record) {
  const auto *p = reinterpret_cast<const uint8_t *>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

// The unloading decides the result of the whole registration; values skipped on the way do not
// show in it.
bool Finish() { return UnloadTargetHive(); }

} // namespace

NsiInterfaceRecord EthernetInterfaceRecord() {
  NsiInterfaceRecord r = BaseRecord();
  PutUtf16(r.name, sizeof r.name, "ローカル エリア接続", r.nameBytes);
  PutUtf16(r.description, sizeof r.description,
           "Atheros L1 Gigabit Ethernet 10/100/1000Base-T Controller", r.descriptionBytes);
  // The same number as "*IfType" in the class entry and as the IfTypes\6 key under NDIS.
  r.interfaceType = 6;
  // The GUID is also the class entry's NetCfgInstanceId, so record and entry mean the same
  // interface. The parse result is used unchecked: kAdapterGuid must stay well-formed.
  auto guid = plat::parse_guid(kAdapterGuid);
  std::memcpy(r.interfaceGuid, guid->bytes.data(), 16);
  PutBytes(r.networkGuid, {0x51, 0x44, 0x69, 0x0F, 0x70, 0x6A, 0xDB, 0x11, 0x8E, 0xB3, 0x80, 0x6E,
                           0x6F, 0x6E, 0x69, 0x63});
  r.field1080 = 14;
  r.addressLength = 6;
  // Current and permanent address are the same fixed one, which the class entry repeats in its two
  // BIMacAdddress values.
  std::memcpy(r.address, kFixedAdapterAddress.data(), 6);
  r.permanentAddressLength = 6;
  std::memcpy(r.permanentAddress, kFixedAdapterAddress.data(), 6);
  return r;
}

NsiInterfaceRecord TunnelInterfaceRecord() {
  NsiInterfaceRecord r = BaseRecord();
  PutUtf16(r.name, sizeof r.name, "ローカル エリア接続* 6", r.nameBytes);
  PutUtf16(r.description, sizeof r.description, "Microsoft ISATAP Adapter", r.descriptionBytes);
  // Corresponds to the IfTypes\131 key under NDIS, as 6 does for the Ethernet record.
  r.interfaceType = 131;
  PutBytes(r.interfaceGuid, {0x3D, 0xF0, 0xFB, 0x8F, 0x7E, 0xC9, 0x61, 0x46, 0x93, 0xC0, 0x12, 0x95,
                             0x27, 0xEC, 0x8C, 0x7A});
  PutBytes(r.networkGuid, {0xD3, 0x88, 0x4E, 0x3D, 0x70, 0x6A, 0xDB, 0x11, 0xB1, 0xBA, 0x80, 0x6E,
                           0x6F, 0x6E, 0x69, 0x63});
  r.field1076 = 15;
  r.addressLength = 12;
  // Eight of the twelve address bytes are given; the last four stay zero from BaseRecord.
  PutBytes(r.address, {0, 0, 0, 0, 0, 0, 0, 0xE0});
  r.permanentAddressLength = 12;
  PutBytes(r.permanentAddress, {0, 0, 0, 0, 0, 0, 0, 0xE0});
  return r;
}

std::string MakeGuidString() {
  // When no GUID can be generated, the text of a default-constructed one is returned, so callers
  // see no failure.
  return plat::format_guid(plat::new_guid().value_or(plat::Guid{}), true, true);
}

// The path is relative to HKLM. It must start with the loaded hive's prefix, or the deletion would
// hit the running system's registry instead of the copy.
uint32_t DeleteHklmKeyTree(const std::string &subkeyPath) {
  auto deleted = reg::delete_tree(Root::LocalMachine, subkeyPath);
  return deleted.ok() ? 0 : deleted.error().code;
}

// The adapter gets the fixed id kAdapterGuid, and g6 stands for the tunnel interface beside it.
// The bindings form layers: Tcpip device names are bound by NetBT and Smb, whose exported names
// are in turn bound by lanmanworkstation. A name changed in one layer's Export must change in the
// next layer's Bind as well.
bool RegisterNetworkAdapter(const std::string &systemHivePath, const std::string &modelHardwareId,
                            const std::string &infPath, const std::string &driverDesc,
                            const SDB_RECORD &record) {
  auto r = Begin(systemHivePath, modelHardwareId, infPath);
  if (!r)
    return false;
  const std::string &p = r->prefix;
  const std::string a = kAdapterGuid;
  HiveKey cls(ClassKey(p, r->index));
  WriteClassEntry(cls, *r, modelHardwareId, driverDesc, a);
  cls.Dword("NewDeviceInstall", 1);
  cls.Dword("*IfType", 6);
  cls.Dword("Characteristics", 132);
  cls.Dword("*PhysicalMediaType", 14);
  cls.Dword("NetLuidIndex", 5);
  static const std::pair<const char *, const char *> kAdvanced[] = {
      {"FlowControl", "1"},       {"MaxFrameSize", "1514"}, {"MaxInterrupt", "5000"},
      {"MaxRxBuffer", "256"},     {"MaxTxBuffer", "256"},   {"Moderate", "1"},
      {"PowerSavingEnable", "0"}, {"SleepSpeed", "1"},      {"TaskOffload", "1"},
      {"WakeUpCapabilities", "8"}};
  for (const auto &[name, value] : kAdvanced)
    cls.Text(name, value);
  const auto &mac = kFixedAdapterAddress;
  // The low value holds the last four bytes and the high one the first two, most significant
  // first: 00-11-22-33-44-55 gives 0x22334455 and 0x0011. The cast makes the shift by 24 unsigned,
  // so a byte of 0x80 or more does not run into a sign bit.
  cls.Dword("BIMacAdddress_l",
            static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5]);
  cls.Dword("BIMacAdddress_h", static_cast<uint32_t>(mac[0]) << 8 | mac[1]);

  HiveKey linkage(ClassKey(p, r->index) + "\\Linkage");
  // Without this key nothing could be bound to the adapter, so its failure ends the registration,
  // unlike that of the keys further down. The class entry written so far stays in the hive.
  if (!linkage.ok()) {
    UnloadTargetHive();
    return false;
  }
  linkage.Multi("RootDevice", {a});
  linkage.Multi("Export", {"\\Device\\" + a});
  linkage.Multi("UpperBind", {"Ndisuio", "rspndr", "lltdio", "RasPppoe", "Tcpip", "Tcpip6"});
  linkage.Multi("FilterList", {a + "-{B5F4D659-7DAA-4565-8E41-BE220ED60542}-0000"});
  HiveKey(p + kNsiInterfaces)
      .Raw("0000000500000600", reg::kRegBinary, RecordBytes(EthernetInterfaceRecord()));

  // Must run while the hive is loaded, and after the class entry exists, since the device's Driver
  // value points at that index.
  CopyDeviceTreeEntry(*r, modelHardwareId, record);

  const std::string g6 = kTunnelGuid6;
  // Bind, Route and Export are parallel lists: the third entries all describe Smb over Tcpip6 on
  // this adapter. A binding added here needs its route at the same position below; its export is
  // derived.
  std::vector<std::string> lanBind = {"\\Device\\Smb_Tcpip_" + a,   "\\Device\\Smb_Tcpip6_" + g6,
                                      "\\Device\\Smb_Tcpip6_" + a,  "\\Device\\NetbiosSmb",
                                      "\\Device\\NetBT_Tcpip_" + a, "\\Device\\NetBT_Tcpip6_" + g6,
                                      "\\Device\\NetBT_Tcpip6_" + a};
  std::vector<std::string> lanExport;
  // Skips the eight characters of "\Device\", so "\Device\NetbiosSmb" becomes
  // "\Device\LanmanWorkstation_NetbiosSmb".
  for (const auto &b : lanBind)
    lanExport.push_back("\\Device\\LanmanWorkstation_" + b.substr(8));
  HiveKey lanman(p + "Services\\lanmanworkstation\\Linkage");
  lanman.Multi("Bind", lanBind);
  lanman.Multi("Route",
               {Quoted({"Smb", "Tcpip", a}), Quoted({"Smb", "Tcpip6", g6}),
                Quoted({"Smb", "Tcpip6", a}), Quoted({"NetbiosSmb"}), Quoted({"NetBT", "Tcpip", a}),
                Quoted({"NetBT", "Tcpip6", g6}), Quoted({"NetBT", "Tcpip6", a})});
  lanman.Multi("Export", lanExport);
  HiveKey(p + "Services\\NDIS\\IfTypes\\131").Raw("IfUsedNetLuidIndices", reg::kRegBinary, {0x17});
  HiveKey(p + "Services\\NDIS\\IfTypes\\6")
      .Raw("IfUsedNetLuidIndices", reg::kRegBinary, {0x29, 0x01});
  // Shared by NetBT and Smb, which both sit on the Tcpip devices. Each then exports its own three
  // names in this same order.
  std::vector<std::string> tcpBind = {"\\Device\\Tcpip_" + a, "\\Device\\Tcpip6_" + g6,
                                      "\\Device\\Tcpip6_" + a};
  std::vector<std::string> tcpRoute = {Quoted({"Tcpip", a}), Quoted({"Tcpip6", g6}),
                                       Quoted({"Tcpip6", a})};
  HiveKey netbt(p + "Services\\NetBT\\Linkage");
  netbt.Multi("Bind", tcpBind);
  netbt.Multi("Route", tcpRoute);
  netbt.Multi("Export", {"\\Device\\NetBT_Tcpip_" + a, "\\Device\\NetBT_Tcpip6_" + g6,
                         "\\Device\\NetBT_Tcpip6_" + a});
  // Two zero bytes are a single UTF-16 NUL, which makes an empty multi-string.
  HiveKey(p + "Services\\NetBT\\Parameters\\Interfaces\\Tcpip_" + a)
      .Raw("NameServerList", reg::kRegMultiSz, {0, 0});
  HiveKey smb(p + "Services\\Smb\\Linkage");
  smb.Multi("Bind", tcpBind);
  smb.Multi("Route", tcpRoute);
  smb.Multi("Export", {"\\Device\\Smb_Tcpip_" + a, "\\Device\\Smb_Tcpip6_" + g6,
                       "\\Device\\Smb_Tcpip6_" + a});
  HiveKey psched(p + "Services\\PSched\\Enum");
  psched.Multi("Bind", {"\\Device\\" + a});
  psched.Multi("Route", {Quoted({a})});
  psched.Multi("Export", {"\\Device\\Tcpip_" + a});
  HiveKey(p + "Services\\Tcpip\\Parameters\\Adapters\\" + a)
      .Multi("IpConfig", {"Tcpip\\Parameters\\Interfaces\\" + a});
  HiveKey tcp(p + "Services\\Tcpip\\Parameters\\Interfaces\\" + a);
  // The adapter is set to ask DHCP for its address. The addresses and times below are only
  // starting values, with the lease times at zero.
  tcp.Dword("UseZeroBroadcast", 0);
  tcp.Dword("EnableDeadGWDetect", 1);
  tcp.Dword("EnableDHCP", 1);
  tcp.Dword("RegistrationEnabled", 1);
  tcp.Dword("RegisterAdapterName", 0);
  tcp.Text("DhcpIPAddress", "0.0.0.0");
  tcp.Text("DhcpSubnetMask", "255.0.0.0");
  tcp.Text("DhcpServer", "255.255.255.255");
  for (const char *name : {"Lease", "LeaseObtainedTime", "T1", "T2", "LeaseTerminatesTime",
                           "AddressType", "IsServerNapAware"})
    tcp.Dword(name, 0);
  tcp.Dword("DhcpConnForceBroadcastFlag", 1);
  // The DHCP setting is stored a second time under a service key named after the adapter; keep it
  // equal to the one in the interface key.
  HiveKey(p + "Services\\" + a + "\\Parameters\\Tcpip").Dword("EnableDHCP", 1);
  HiveKey(p + kNsiInterfaces)
      .Raw("0000000300008300", reg::kRegBinary, RecordBytes(TunnelInterfaceRecord()));

  // The returned error is dropped on purpose of the flow: a copy that has no such device key is
  // registered all the same.
  DeleteHklmKeyTree(p + "Enum\\Root\\*TEREDO");
  return Finish();
}

// g1 is the adapter and g2 the packet scheduler's miniport placed between it and the protocols:
// the adapter's upper binding is PSched, and Tcpip is bound above the miniport. Both GUIDs are new
// on each call and the class index is a free one, so registering again adds another adapter
// instead of replacing the first.
bool RegisterNetworkAdapterXp(const std::string &systemHivePath, const std::string &modelHardwareId,
                              const std::string &infPath, const std::string &driverDesc,
                              const SDB_RECORD &record) {
  std::string g1 = MakeGuidString(), g2 = MakeGuidString();
  auto r = Begin(systemHivePath, modelHardwareId, infPath);
  if (!r)
    return false;
  const std::string &p = r->prefix;
  HiveKey cls(ClassKey(p, r->index));
  WriteClassEntry(cls, *r, modelHardwareId, driverDesc, g1);
  HiveKey linkage(ClassKey(p, r->index) + "\\Linkage");
  if (!linkage.ok()) {
    UnloadTargetHive();
    return false;
  }
  linkage.PipeText("RootDevice", g1 + "|");
  linkage.PipeText("Export", "\\Device\\" + g1 + "|");
  linkage.Multi("UpperBind", {"PSched"});
  // With the adapter at 0004 the miniport's entry is 0005. The Driver value of MS_PSCHEDMP\0001
  // below must name this same index.
  HiveKey miniport(ClassKey(p, r->index + 1) + "\\Linkage");
  if (!miniport.ok()) {
    UnloadTargetHive();
    return false;
  }
  // The miniport lists its own device first and the adapter it sits on second.
  miniport.PipeText("RootDevice", g2 + "|" + g1);
  miniport.PipeText("Export", "\\Device\\" + g2 + "|");
  miniport.Multi("UpperBind", {"Ndisuio", "RasPppoe", "Tcpip"});

  CopyDeviceTreeEntry(*r, modelHardwareId, record);

  HiveKey pschedmp(p + "Enum\\Root\\MS_PSCHEDMP\\0001");
  pschedmp.Text("ClassGUID", kNetClass);
  pschedmp.Text("Class", "Net");
  pschedmp.Multi("HardwareID", {"ms_pschedmp"});
  pschedmp.Text("Driver", DriverValue(r->index + 1));
  pschedmp.Text("FriendlyName", plat::text::utf16_to_utf8(r->service.displayName));
  pschedmp.Text("Mfg", "Microsoft");
  pschedmp.Text("Service", "PSched");
  pschedmp.Dword("ConfigFlags", 0);
  pschedmp.Dword("Capabilities", 0);

  // The fixed adapters of the XP network stack that the new adapter joins.
  const std::string others[] = {
      "{7724FDDF-3453-4AA3-84FD-F5BD93E0D926}", "{C46CA9B3-ACF7-4A11-AB9E-94FD78B781CB}",
      "{28274E15-3BD4-4EDB-897A-125F5C2C5625}", "{4B9E4E23-1E19-4265-B463-45CA5007C2CF}"};
  // Gives five entries, the new adapter first, each closed by "|". An empty head and
  // "\Device\Tcpip_" start with "\Device\Tcpip_" plus g1, then the same prefix with each fixed
  // GUID. The trailing "|" makes PipeText end the value with two NULs.
  auto joined = [&](const std::string &head, const std::string &each) {
    std::string text = head + each + g1 + "|";
    for (const auto &o : others)
      text += each + o + "|";
    return text;
  };
  // Gives four routes, ending in g1, the first two fixed adapters and NdisWanIp. For the word
  // Tcpip the first one is "Tcpip" followed by g1 in quotes and a "|".
  auto routes = [&](std::initializer_list<std::string> words) {
    std::string text;
    for (const std::string &last : {g1, others[0], others[1], std::string("NdisWanIp")}) {
      std::string route;
      for (const auto &w : words)
        route += "\"" + w + "\" ";
      text += route + "\"" + last + "\"|";
    }
    return text;
  };
  HiveKey lanman(p + "Services\\lanmanworkstation\\Linkage");
  // These names are the ones NetBT exports below, with NetbiosSmb in front; both sides must use
  // the same prefix and adapter list.
  lanman.PipeText("Bind", joined("\\Device\\NetbiosSmb|", "\\Device\\NetBT_Tcpip_"));
  lanman.PipeText("Route", "\"NetbiosSmb\"|" + routes({"NetBT", "Tcpip"}));
  lanman.PipeText("Export", joined("\\Device\\LanmanWorkstation_NetbiosSmb|",
                                   "\\Device\\LanmanWorkstation_NetBT_Tcpip_"));
  HiveKey netbt(p + "Services\\NetBT\\Linkage");
  netbt.PipeText("Bind", joined("", "\\Device\\Tcpip_"));
  netbt.PipeText("Route", routes({"Tcpip"}));
  netbt.PipeText("Export", joined("", "\\Device\\NetBT_Tcpip_"));
  netbt.Multi("OtherDependencies", {"Tcpip"});
  HiveKey netbtIf(
      p + "Services\\NetBT\\Parameters\\Interfaces\\Tcpip_{75B8BD16-2C8F-4EE6-BE4B-9576D858FFD9}");
  netbtIf.Raw("NameServerList", reg::kRegMultiSz, {0, 0});
  netbtIf.Dword("NetbiosOptions", 0);
  // The counterpart of the miniport's RootDevice: from the adapter's side, g2 is the device above
  // it.
  HiveKey(p + "Services\\PSched\\Parameters\\Adapters\\" + g1)
      .Text("UpperBindings", "\\Device\\" + g2);
  HiveKey pschedEnum(p + "Services\\PSched\\Enum");
  // The value names number the instances from 0, and Count has to equal how many are listed.
  // Instance 0001 is the one created above; 0000 is only referred to.
  pschedEnum.Text("0", "Root\\MS_PSCHEDMP\\0000");
  pschedEnum.Dword("Count", 2);
  pschedEnum.Dword("NextInstance", 2);
  pschedEnum.Text("1", "ROOT\\MS_PSCHEDMP\\0001");
  HiveKey pschedAgain(p + "Services\\PSched\\Enum");
  pschedAgain.PipeText("Bind", "\\Device\\" + g1 +
                                   "|\\Device\\{134C1A7D-6888-49F3-A7EC-AF2B0D2D1617}|"
                                   "\\Device\\NdisWanIp|");
  pschedAgain.PipeText("Route",
                       "\"" + g1 + "\"|\"{134C1A7D-6888-49F3-A7EC-AF2B0D2D1617}\"|\"NdisWanIp\"|");
  pschedAgain.PipeText("Export", "\\Device\\Tcpip_" + g1 +
                                     "|\\Device\\Tcpip_{134C1A7D-6888-49F3-A7EC-AF2B0D2D1617}"
                                     "|\\Device\\Tcpip_{7742826F-3A63-4FEC-92F3-0443E2A4CF83}"
                                     "|\\Device\\Tcpip_{F23BAAB3-191A-4209-BA61-09BB97293834}|");
  HiveKey adapters(p + "Services\\Tcpip\\Parameters\\Adapters\\" + g1);
  // An empty byte list stores a value with no data at all, not even a terminating NUL.
  adapters.Raw("LLInterface", reg::kRegSz, {});
  // Names, relative to the Services key, the interface key filled further down; both must end in
  // g1.
  adapters.PipeText("IpConfig", "Tcpip\\Parameters\\Interfaces\\" + g1 + "|");
  HiveKey params(p + "Services\\Tcpip\\Parameters");
  params.Text("NV Hostname", kXpComputerName);
  std::vector<uint8_t> dbPath = TextBytes("%SystemRoot%\\System32\\drivers\\etc");
  // Appends one more UTF-16 NUL to the bytes of the text. The expandable type matters too: in a
  // plain string, %SystemRoot% would not be marked for expansion.
  dbPath.insert(dbPath.end(), {0, 0});
  params.Raw("DataBasePath", reg::kRegExpandSz, dbPath);
  params.Dword("ForwardBroadcasts", 0);
  params.Dword("IPEnableRouter", 0);
  // Takes the same constant as "NV Hostname" above, so the two names agree.
  params.Text("Hostname", kXpComputerName);
  params.Dword("UseDomainNameDevolution", 1);
  params.Dword("EnableICMPRedirect", 1);
  params.Dword("DeadGWDetectDefault", 1);
  params.Dword("DontAddDefaultGatewayDefault", 0);
  HiveKey tcp(p + "Services\\Tcpip\\Parameters\\Interfaces\\" + g1);
  tcp.Dword("UseZeroBroadcast", 0);
  tcp.Dword("EnableDeadGWDetect", 1);
  tcp.Dword("EnableDHCP", 1);
  // With DHCP enabled these zero addresses only fill the static settings, and the two gateway
  // lists are empty multi-strings.
  tcp.Multi("IPAddress", {"0.0.0.0"});
  tcp.Multi("SubnetMask", {"0.0.0.0"});
  tcp.Raw("DefaultGateway", reg::kRegMultiSz, {0, 0});
  tcp.Raw("DefaultGatewayMetric", reg::kRegMultiSz, {0, 0});
  tcp.Dword("RegistrationEnabled", 1);
  tcp.Dword("RegisterAdapterName", 0);
  tcp.Multi("TCPAllowedPorts", {"0"});
  tcp.Multi("UDPAllowedPorts", {"0"});
  tcp.Multi("RawIPAllowedProtocols", {"0"});
  tcp.Multi("NTEContextList", {"0x00000002"});
  tcp.Raw("DhcpClassIdBin", reg::kRegBinary, {});
  tcp.Text("DhcpServer", "192.168.1.1");
  // The lease values are constants, taken neither from the clock nor from a lease of the running
  // machine.
  tcp.Dword("Lease", 259200);
  tcp.Dword("LeaseObtainedTime", 0x4CEF0E49);
  tcp.Dword("T1", 0x4CFAAE54);
  tcp.Dword("T2", 0x4CFC2A04);
  tcp.Dword("LeaseTerminatesTime", 0x4CFCA894);
  tcp.Text("IPAutoconfigurationAddress", "0.0.0.0");
  tcp.Text("IPAutoconfigurationMask", "255.255.0.0");
  tcp.Dword("IPAutoconfigurationSeed", 0);
  // As in the later variant, the DHCP setting is repeated under the service key named after the
  // adapter.
  HiveKey(p + "Services\\" + g1 + "\\Parameters\\Tcpip").Dword("EnableDHCP", 1);
  return Finish();
}
