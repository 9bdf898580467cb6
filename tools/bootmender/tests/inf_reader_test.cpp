// Tests of the INF reader: the line grammar, strings, models, services and AddReg lines.
#include "tools/bootmender/inf_reader.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "testing/disk_image.h"

namespace fs = std::filesystem;
using plat::text::utf16_to_utf8;
using plat::text::utf8_to_utf16;

namespace {

// Goes through LoadText(), so these tests exercise the grammar without the file reading and
// encoding detection of Load().
CInfReader Read(const std::string &text) {
  CInfReader r;
  r.LoadText(utf8_to_utf16(text));
  return r;
}

// The marker keeps an absent key apart from a key whose value is empty.
std::string Value(const CInfReader &r, const char *section, const char *key) {
  auto v = r.FirstValue(utf8_to_utf16(section), utf8_to_utf16(key));
  return v ? utf16_to_utf8(*v) : "<missing>";
}

// Returns the section's entries in parse order, matching its name without regard to case. Quotes
// stay visible, and an entry without a key prints with a leading '=', as in "=justaline".
std::vector<std::string> Keys(const CInfReader &r, const char *section) {
  std::vector<std::string> out;
  for (const auto &e : r.Entries())
    if (plat::text::iequals_windows(e.section, utf8_to_utf16(section)))
      out.push_back(utf16_to_utf8(e.key) + "=" + utf16_to_utf8(e.value));
  return out;
}

// Blanks outside quotes vanish, even inside a key: "Cl ass" becomes Class. A semicolon cuts Bare
// to "a" but is plain text in Quoted, and a quoted value may run over a line break. "Empty ="
// yields no entry, nor does "Last = lost", which has no line end after it.
TEST(InfReaderTest, LineGrammar) {
  CInfReader r = Read("; comment before any section\n"
                      "junk ignored\n"
                      "[Version]\n"
                      "Signature = \"$Windows NT$\"  ; trailing comment\n"
                      "Cl ass = Net\n"
                      "Quoted = \"a; b\"\n"
                      "Bare = a; b\n"
                      "  just a line  \n"
                      "Multi = \"one\ntwo\"\n"
                      "Empty =\n"
                      "Last = lost");
  EXPECT_EQ(Keys(r, "version"),
            (std::vector<std::string>{"Signature=\"$Windows NT$\"", "Class=Net", "Quoted=\"a; b\"",
                                      "Bare=a", "=justaline", "Multi=\"one\ntwo\""}));
}

// In "key[B]" the bracket discards the pending "key" and opens B, which leaves A without entries.
// Inside quotes a bracket is ordinary text, as y shows.
TEST(InfReaderTest, BracketAlwaysOpensASectionAndCommentsEndKeys) {
  CInfReader r = Read("[A]\n"
                      "key[B]\n"
                      "x=1\n"
                      "lonely ; comment\n"
                      "[C] rest ignored\n"
                      "y=\"[not a section]\"\n");
  EXPECT_EQ(Keys(r, "A"), std::vector<std::string>{});
  EXPECT_EQ(Keys(r, "B"), (std::vector<std::string>{"x=1", "=lonely"}));
  EXPECT_EQ(Keys(r, "C"), (std::vector<std::string>{"y=\"[not a section]\""}));
}

// Two outcomes have to be kept apart. The 800-character value and the 520-character key stop the
// parse, so "after" is lost, while the 150-character key costs just its own line.
TEST(InfReaderTest, LongValueEndsTheParseKeepingWhatCameBefore) {
  CInfReader r = Read("[S]\nfirst=1\nlong=" + std::string(800, 'v') + "\nafter=2\n");
  EXPECT_EQ(Keys(r, "S"), (std::vector<std::string>{"first=1"}));
  CInfReader k = Read("[S]\nfirst=1\n" + std::string(520, 'k') + "=x\nafter=2\n");
  EXPECT_EQ(Keys(k, "S"), (std::vector<std::string>{"first=1"}));
  // A key the entry cannot hold is left out, the parse goes on.
  CInfReader m = Read("[S]\n" + std::string(150, 'k') + "=x\nafter=2\n");
  EXPECT_EQ(Keys(m, "S"), (std::vector<std::string>{"after=2"}));
}

// Tokens are replaced from [Strings] alone: %Jp% is defined in Strings.0411 and stays as written.
// The entries of Strings.0409 are dropped, those of Strings.0411 are kept. Quoted values and
// unknown tokens are left untouched, and keys are substituted too, so %Dev%Key is found as
// DiskKey.
TEST(InfReaderTest, StringsSectionsAndSubstitution) {
  CInfReader r = Read("[Strings]\n"
                      "Vendor = \"Contoso Ltd\"\n"
                      "Dev = Disk\n"
                      "[Strings.0409]\n"
                      "Vendor = English\n"
                      "[Strings.0411]\n"
                      "Jp = 日本\n"
                      "[Strings.0411x]\n"
                      "[S]\n"
                      "a = %Vendor%\n"
                      "b = \"%Vendor%\"\n"
                      "c = %Jp%\n"
                      "d = %Dev%_%Dev%_%Unknown%\n"
                      "%Dev%Key = 1\n");
  EXPECT_EQ(Keys(r, "Strings.0409"), std::vector<std::string>{});
  EXPECT_EQ(Keys(r, "Strings.0411"), (std::vector<std::string>{"Jp=日本"}));
  EXPECT_EQ(Value(r, "S", "a"), "Contoso Ltd");
  EXPECT_EQ(Value(r, "S", "b"), "\"%Vendor%\"");
  EXPECT_EQ(Value(r, "S", "c"), "%Jp%");
  EXPECT_EQ(Value(r, "S", "d"), "Disk_Disk_%Unknown%");
  EXPECT_EQ(Value(r, "S", "DiskKey"), "1");
}

// An INF with two model sections for one manufacturer, services with decorated sections
// and registry lines.
const char *kDriverInf = R"([Version]
Signature="$Windows NT$"
Class=SCSIAdapter
ClassGuid={4d36e97b-e325-11ce-bfc1-08002be10318}

[Manufacturer]
%Maker%=Maker,NTamd64
Solo=Solo

[Maker]
%Old% = old_inst, PCI\VEN_1000&DEV_0001

[Maker.NTamd64]
%A% = inst_a, PCI\VEN_1000&DEV_0030
%B% = inst_a, PCI\VEN_1000&DEV_0031
%C% = inst_c, PCI\VEN_1000&DEV_0040
%A% = inst_a, PCI\VEN_1000&DEV_0032

[Solo.NTx86]
Solo = solo_inst, PCI\VEN_2000&DEV_0001

[inst_a.NTamd64.Services]
AddService = lsi_sas, 0x00000002, lsi_service

[inst_c.Services]
AddService = other, 0x00000002, other_service

[old_inst.NT.Services]
AddService = , 0x2

[lsi_service]
ServiceType = 1
ErrorControl = 0x1
DisplayName = %SvcName%
LoadOrderGroup = "SCSI miniport"
ServiceBinary = %12%\lsi_sas.sys
AddReg = lsi_addreg
AddReg = lsi_more

[other_service]
ServiceBinary = other.sys

[lsi_addreg]
HKR, "Parameters\PnpInterface", 5, 0x00010001, 1
HKR,,ErrorControl,0x00010001,0x10
HKLM, Soft, Name, 0x00000000, "text, with comma"
HKR, , Odd, 0x10001, 2

[lsi_more]
HKR, Parameters, List, 0x00010000, "a", "b"

[Strings]
Maker = "LSI"
A = "Adapter A"
B = "Adapter B"
C = "Adapter C"
Old = "Old"
SvcName = "LSI SAS Driver"
)";

TEST(InfReaderTest, ModelsServicesAndAddReg) {
  CInfReader r = Read(kDriverInf);
  std::vector<std::string> models;
  for (const InfEntry *e : r.ModelList())
    models.push_back(utf16_to_utf8(e->value));
  // The plain [Maker] section counts along with the decorated one, and Solo is found through
  // Solo.NTx86 although its manufacturer line names no decoration.
  EXPECT_EQ(models, (std::vector<std::string>{
                        "old_inst,PCI\\VEN_1000&DEV_0001", "inst_a,PCI\\VEN_1000&DEV_0030",
                        "inst_a,PCI\\VEN_1000&DEV_0031", "inst_c,PCI\\VEN_1000&DEV_0040",
                        "inst_a,PCI\\VEN_1000&DEV_0032", "solo_inst,PCI\\VEN_2000&DEV_0001"}));
  // The five distinct keys are Old, Adapter A, Adapter B, Adapter C and Solo.
  EXPECT_EQ(r.ModelKeys().size(), 5u); // "Adapter A" twice counts once

  ASSERT_EQ(r.Services().size(), 2u); // inst_a (through .NTamd64), inst_c; old_inst has none
  const InfServiceRecord &s = r.Services()[0];
  EXPECT_EQ(utf16_to_utf8(s.installSection), "inst_a");
  EXPECT_EQ(utf16_to_utf8(s.serviceName), "lsi_sas");
  EXPECT_EQ(s.ServiceType, 1);
  EXPECT_EQ(s.ErrorControl, 1);
  EXPECT_EQ(utf16_to_utf8(s.displayName), "LSI SAS Driver");
  EXPECT_EQ(utf16_to_utf8(s.loadOrderGroup), "SCSI miniport");
  // The directory token %12% and the backslash are stripped, leaving the bare file name.
  EXPECT_EQ(utf16_to_utf8(s.serviceBinary), "lsi_sas.sys");
  const InfServiceRecord &o = r.Services()[1];
  // other_service has neither an ErrorControl nor a DisplayName line. A missing number reads as 0,
  // so the record cannot tell it from a written 0.
  EXPECT_EQ(o.ErrorControl, 0);
  EXPECT_EQ(utf16_to_utf8(o.displayName), "");

  const auto &regs = r.AddRegRecords();
  // Four records come from lsi_addreg and one from lsi_more, so a repeated AddReg line adds to the
  // first instead of replacing it.
  ASSERT_EQ(regs.size(), 5u);
  // Root 4 stands for HKR and root 0 for HKLM.
  EXPECT_EQ(regs[0].root, 4u);
  EXPECT_EQ(utf16_to_utf8(regs[0].subkey), "Parameters\\PnpInterface");
  EXPECT_EQ(utf16_to_utf8(regs[0].valueName), "5");
  EXPECT_EQ(regs[1].root, 4u);
  EXPECT_EQ(utf16_to_utf8(regs[1].subkey), "");
  EXPECT_EQ(utf16_to_utf8(regs[1].valueName), "ErrorControl");
  // The INF flags are turned into registry types: 0x00010001 gives 4 (REG_DWORD), 0x00000000 gives
  // 1 (REG_SZ) and 0x00010000 gives 7 (REG_MULTI_SZ). The data 0x10 is read as hexadecimal, hence
  // 16.
  EXPECT_EQ(regs[1].valueType, 4u);
  EXPECT_EQ(regs[1].dwordData, 16u);
  EXPECT_EQ(regs[2].root, 0u);
  EXPECT_EQ(regs[2].valueType, 1u);
  // A line without an equals sign is a key: its blanks go, also inside quotes.
  EXPECT_EQ(utf16_to_utf8(regs[2].textData), "\"text,withcomma\"");
  EXPECT_EQ(regs[3].valueType, 0u); // a shorter flags form is not recognised
  EXPECT_EQ(regs[4].valueType, 7u);
  // Of the list "a", "b" the record holds the first item, with its quotes.
  EXPECT_EQ(utf16_to_utf8(regs[4].textData), "\"a\"");
  for (const auto &reg : regs)
    EXPECT_EQ(utf16_to_utf8(reg.installSection), "inst_a");

  InfServiceRecord found;
  // The id is matched without regard to case. DEV_0001 is a known model, but its AddService line
  // names no service; VEN_2000 has no services section at all. Both lookups therefore fail.
  EXPECT_TRUE(r.FindServiceByHardwareId(u"pci\\ven_1000&dev_0031", found));
  EXPECT_EQ(utf16_to_utf8(found.serviceName), "lsi_sas");
  EXPECT_FALSE(r.FindServiceByHardwareId(u"PCI\\VEN_1000&DEV_0001", found)); // no service
  EXPECT_FALSE(r.FindServiceByHardwareId(u"PCI\\VEN_2000&DEV_0001", found));

  // Siblings are the other models with the same install section. DEV_0030 uses inst_a, as do 0031
  // and 0032; the id asked for is left out, and 0040 belongs to inst_c.
  auto siblings = r.GetSiblingDriverRecords(u"PCI\\VEN_1000&DEV_0030");
  std::vector<std::string> ids;
  for (const auto &rec : siblings) {
    ids.push_back(FieldText(rec.hardwareId));
    EXPECT_EQ(FieldText(rec.service.hardwareId), FieldText(rec.hardwareId));
    EXPECT_EQ(FieldText(rec.service.classGuid), "{4d36e97b-e325-11ce-bfc1-08002be10318}");
    EXPECT_EQ(FieldText(rec.service.serviceName), "lsi_sas");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"PCI\\VEN_1000&DEV_0031", "PCI\\VEN_1000&DEV_0032"}));
  EXPECT_TRUE(r.GetSiblingDriverRecords(u"PCI\\VEN_9999&DEV_0000").empty());
}

TEST(InfReaderTest, ManufacturerDecorationsAndServiceSections) {
  CInfReader x86 = Read("[Manufacturer]\nV=Vendor\n[Vendor.NTx86]\nD=inst,PCI\\VEN_1\n"
                        "[inst.NTx86.Services]\nAddService=svc,2,s\n[s]\nServiceType=1\n");
  ASSERT_EQ(x86.ModelList().size(), 1u);
  ASSERT_EQ(x86.Services().size(), 1u);
  // The empty [inst.amd64.Services] section stands beside the filled NTamd64 one and must neither
  // hide its service nor add a second.
  CInfReader amd = Read("[Manufacturer]\nV=Vendor,NTamd64\n[Vendor.NTamd64]\nD=inst,PCI\\VEN_1\n"
                        "[inst.NTamd64.Services]\nAddService=svc,2,s\n[inst.amd64.Services]\n"
                        "[s]\nServiceType=1\n");
  ASSERT_EQ(amd.ModelList().size(), 1u);
  ASSERT_EQ(amd.Services().size(), 1u);
  EXPECT_EQ(utf16_to_utf8(amd.Services()[0].serviceName), "svc");
  // No section is called Vendor, with or without a decoration, so the manufacturer line leads to
  // no models.
  CInfReader none = Read("[Manufacturer]\nV=Vendor\n[Other]\nD=i,PCI\\VEN_1\n");
  EXPECT_TRUE(none.ModelList().empty());
}

TEST(InfReaderTest, SplitFields) {
  using V = std::vector<std::u16string>;
  // A comma inside quotes does not split, the quotes stay in the field, and an empty field in the
  // middle keeps its place.
  EXPECT_EQ(CInfReader::SplitFields(u"ab,\"c,d\",,e"), (V{u"ab", u"\"c,d\"", u"", u"e"}));
  EXPECT_EQ(CInfReader::SplitFields(u"a,b"), (V{u"b"})); // a one-character first field drops
  EXPECT_EQ(CInfReader::SplitFields(u"x"), V{});
  EXPECT_EQ(CInfReader::SplitFields(u"xy"), (V{u"xy"}));
  // The limit cuts the list after two fields; the rest is dropped, not joined to the last one.
  EXPECT_EQ(CInfReader::SplitFields(u"ab,cd,ef", 2), (V{u"ab", u"cd"}));
  // Here positions are preserved, which callers need when a field's meaning depends on its index.
  // Empty fields come back as unset optionals, and the trailing comma produces the fourth one.
  auto kept = CInfReader::SplitFieldsKeepEmpty(u"a,,\"b,c\",");
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], u"a");
  EXPECT_FALSE(kept[1]);
  EXPECT_EQ(kept[2], u"\"b,c\"");
  EXPECT_FALSE(kept[3]);
  EXPECT_TRUE(CInfReader::SplitFieldsKeepEmpty(u"").empty());
}

TEST(InfReaderTest, FileEncodingsAndSize) {
  fs::path dir = fixture::fresh_dir("inf_reader_files");
  std::u16string text = u"[Version]\r\nClass=Net\r\nName=\u30CD\u30C3\u30C8\r\n";
  // FF FE is the UTF-16 little-endian byte order mark. The second file has no mark and must be
  // read as ANSI text, yet both have to give the same values.
  std::vector<uint8_t> utf16 = {0xFF, 0xFE};
  auto body = plat::text::utf16le_bytes(text);
  utf16.insert(utf16.end(), body.begin(), body.end());
  std::ofstream(dir / "u16.inf", std::ios::binary)
      .write(reinterpret_cast<const char *>(utf16.data()),
             static_cast<std::streamsize>(utf16.size()));
  // "ネット" in CP932.
  std::ofstream(dir / "ansi.inf", std::ios::binary)
      << "[Version]\r\nClass=Net\r\nName=\x83\x6C\x83\x62\x83\x67\r\n";
  for (const char *name : {"u16.inf", "ansi.inf"}) {
    CInfReader r;
    r.Load(dir / name);
    EXPECT_EQ(Value(r, "Version", "Class"), "Net") << name;
    EXPECT_EQ(Value(r, "Version", "Name"), "ネット") << name;
  }
  CInfReader missing;
  missing.Load(dir / "none.inf");
  // A file that cannot be read gives a reader without entries and no exception, so callers have to
  // check for content.
  EXPECT_TRUE(missing.Entries().empty());
  {
    // The inner scope closes the stream before the resize; otherwise buffered text could still be
    // written afterwards. The file begins as valid INF text, so an empty result comes from its
    // size, one byte over the limit.
    std::ofstream big(dir / "big.inf");
    big << "[Version]\nClass=Net\n";
  }
  fs::resize_file(dir / "big.inf", kMaxInfBytes + 1); // sparse
  CInfReader oversized;
  oversized.Load(dir / "big.inf");
  EXPECT_TRUE(oversized.Entries().empty());
}

} // namespace
