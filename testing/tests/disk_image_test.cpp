// Disk-image fixtures checked against sgdisk, sfdisk and fdisk, and the tool runner itself.
#include "testing/disk_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using fixture::DiskImageSpec;
using fixture::PartitionSpec;
using fixture::TableStyle;

// Reads raw image bytes, so that the tests can check a table without trusting any partition tool.
// The result is cut to what was read: a short or missing file gives fewer bytes or none, never
// zeros as padding. A test that indexes into the result must check its size first.
std::vector<uint8_t> read_bytes(const fs::path &path, uint64_t offset, size_t length) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> out(length);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// A failed run is reported but does not end the test, and output that is not JSON gives a
// discarded value instead of a parse exception. The table is under "partitiontable", with start
// and size counted in sectors, not bytes.
nlohmann::json sfdisk_json(const fs::path &image) {
  auto run = fixture::run_tool({"sfdisk", "--json", image.string()});
  EXPECT_EQ(run.status, 0) << run.output;
  return nlohmann::json::parse(run.output, nullptr, false);
}

// A size of 0 asks for the space that is left. The type is written as the table style wants it: a
// four-digit code such as "ef00" for GPT, a hex byte such as "07" for MBR.
PartitionSpec part(uint64_t size_mib, std::string type, std::string name = {}) {
  PartitionSpec p;
  p.size_mib = size_mib;
  p.type = std::move(type);
  p.name = std::move(name);
  return p;
}

// Only for MBR specs, listed after the extended partition that holds it; the rejection test
// expects an error for one on GPT.
PartitionSpec logical(uint64_t size_mib, std::string type) {
  PartitionSpec p = part(size_mib, std::move(type));
  p.logical = true;
  return p;
}

// Sets one variable and leaves input and working folder at their defaults, for the caller to fill
// in.
fixture::ToolOptions with_env(std::string key, std::string value) {
  fixture::ToolOptions o;
  o.env = {{std::move(key), std::move(value)}};
  return o;
}

// The fixed sizes take 100 + 16 + 100 = 216 of the 256 MiB, and Recovery, with size 0, gets what
// remains after alignment and the backup table. Both GPT tests use this layout and differ only in
// sector size, so a changed size or order here changes what they must expect.
DiskImageSpec windows_gpt(uint32_t sector_size) {
  DiskImageSpec spec;
  spec.style = TableStyle::Gpt;
  spec.size_mib = 256;
  spec.sector_size = sector_size;
  spec.disk_guid = "6E1F0C6B-6A0A-4D3A-9E4B-0123456789AB";
  spec.partitions = {part(100, "ef00", "EFI system partition"),
                     part(16, "0c01", "Microsoft reserved partition"),
                     part(100, "0700", "Basic data partition"), part(0, "2700", "Recovery")};
  // Fixed so that the test can find exactly this value in the table again.
  spec.partitions[0].unique_guid = "11111111-2222-4333-8444-555555555501";
  // Recovery: required, hidden and no drive letter, as Windows marks it.
  spec.partitions[3].gpt_attributes = 0x8000000000000001ull | (1ull << 62);
  return spec;
}

// Compares three views of one image: the placement that make_disk_image returns, what sgdisk and
// sfdisk read from the table, and the file's size and allocation.
TEST(DiskImage, GptAt512PassesSgdiskAndKeepsIdentity) {
  fs::path dir = fixture::fresh_dir("disk_image_gpt512");
  fs::path image = dir / "disk.img";
  auto placed = fixture::make_disk_image(image, windows_gpt(512));
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  // Fatal, because the checks below index all four entries.
  ASSERT_EQ(placed->size(), 4u);

  auto verify = fixture::run_tool({"sgdisk", "-v", image.string()});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("No problems found"), std::string::npos) << verify.output;

  // Sparse: almost nothing of the 256 MiB is allocated.
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 256ull << 20);
  // st_blocks counts units of 512 bytes whatever the file system's block size; less than 1 MiB may
  // really be allocated.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20);

  auto table = sfdisk_json(image)["partitiontable"];
  EXPECT_EQ(table["id"], "6E1F0C6B-6A0A-4D3A-9E4B-0123456789AB");
  auto parts = table["partitions"];
  ASSERT_EQ(parts.size(), 4u);
  // The short codes of the spec (ef00, 0c01, 0700, 2700) must come back as full type GUIDs.
  EXPECT_EQ(parts[0]["type"], "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(parts[0]["uuid"], "11111111-2222-4333-8444-555555555501");
  EXPECT_EQ(parts[0]["name"], "EFI system partition");
  EXPECT_EQ(parts[1]["type"], "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_EQ(parts[2]["type"], "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(parts[3]["type"], "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
  // The spec sets bits 0, 62 and 63. sfdisk prints bit 0 by name and the upper two by number.
  EXPECT_EQ(parts[3]["attrs"], "RequiredPartition GUID:62,63");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*placed)[i].number, static_cast<int>(i) + 1);
    // sfdisk counts in sectors of 512 bytes here, so a start of 2048 is byte 1048576, the 1 MiB
    // checked below.
    EXPECT_EQ((*placed)[i].offset, parts[i]["start"].get<uint64_t>() * 512);
    EXPECT_EQ((*placed)[i].length, parts[i]["size"].get<uint64_t>() * 512);
  }
  EXPECT_EQ((*placed)[0].offset, 1ull << 20);
  EXPECT_EQ((*placed)[0].length, 100ull << 20);
  // The last partition took the rest of the disk, up to the backup table.
  EXPECT_GE((*placed)[3].offset + (*placed)[3].length, (256ull << 20) - (1ull << 20));

  // The same layout gives the same bytes: fixtures are deterministic.
  fs::path again = dir / "again.img";
  ASSERT_TRUE(fixture::make_disk_image(again, windows_gpt(512)).ok());
  // 34 sectors cover the protective MBR, the GPT header and 32 sectors of entries (128 entries of
  // 128 bytes). The entries hold the unique GUIDs, so those the spec leaves open must also come
  // out the same each time.
  EXPECT_EQ(read_bytes(image, 0, 34 * 512), read_bytes(again, 0, 34 * 512));
}

// A plain image file does not carry its sector size, so the layout is checked by where the header
// lies and by telling fdisk the size.
TEST(DiskImage, GptAt4096IsLaidOutInLargeSectors) {
  fs::path image = fixture::fresh_dir("disk_image_gpt4096") / "disk.img";
  auto placed = fixture::make_disk_image(image, windows_gpt(4096));
  ASSERT_TRUE(placed.ok()) << placed.error().text();
  ASSERT_EQ(placed->size(), 4u);

  // The GPT header sits in LBA 1, which is byte 4096, and nothing claims 512-byte sectors.
  auto header = read_bytes(image, 4096, 8);
  EXPECT_EQ(std::string(header.begin(), header.end()), "EFI PART");
  // With 512-byte sectors LBA 1 would be here, so a header at this place would mean the wrong
  // layout.
  auto at512 = read_bytes(image, 512, 8);
  EXPECT_NE(std::string(at512.begin(), at512.end()), "EFI PART");

  // The checks below look for English phrases, hence the C locale.
  auto listing =
      fixture::run_tool({"fdisk", "-l", "-b", "4096", image.string()}, with_env("LC_ALL", "C"));
  ASSERT_EQ(listing.status, 0) << listing.output;
  EXPECT_NE(listing.output.find("Sector size (logical/physical): 4096 bytes"), std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("Disklabel type: gpt"), std::string::npos) << listing.output;
  // 1 MiB in 4096-byte sectors.
  EXPECT_EQ((*placed)[0].offset, 1ull << 20);
  EXPECT_NE(listing.output.find(" 256 "), std::string::npos) << listing.output;
  EXPECT_EQ((*placed)[2].length, 100ull << 20);
}

// The primary takes 32 of 96 MiB and the extended partition the rest; inside it the first logical
// takes 16 MiB and the second what remains. Sizes and offsets are compared in bytes, so the same
// checks hold for both sector sizes.
TEST(DiskImage, MbrWithExtendedAndLogicalsPassesSfdisk) {
  for (uint32_t sector_size : {512u, 4096u}) {
    SCOPED_TRACE(sector_size);
    DiskImageSpec spec;
    spec.style = TableStyle::Mbr;
    spec.size_mib = 96;
    spec.sector_size = sector_size;
    spec.mbr_signature = 0xCAFE1234;
    spec.partitions = {part(32, "07"), part(0, "05"), logical(16, "0c"), logical(0, "83")};
    spec.partitions[0].active = true;
    fs::path image =
        fixture::fresh_dir("disk_image_mbr" + std::to_string(sector_size)) / "disk.img";
    auto placed = fixture::make_disk_image(image, spec);
    ASSERT_TRUE(placed.ok()) << placed.error().text();
    ASSERT_EQ(placed->size(), 4u);
    EXPECT_EQ((*placed)[0].number, 1);
    EXPECT_EQ((*placed)[1].number, 2);
    // Numbers 1 to 4 belong to the four slots of the MBR, so logicals count from 5 even though
    // only two slots are used.
    EXPECT_EQ((*placed)[2].number, 5);
    EXPECT_EQ((*placed)[3].number, 6);
    EXPECT_EQ((*placed)[2].length, 16ull << 20);
    // Each logical lies inside the extended partition, after its own EBR.
    for (int i : {2, 3}) {
      EXPECT_GT((*placed)[i].offset, (*placed)[1].offset);
      EXPECT_LE((*placed)[i].offset + (*placed)[i].length,
                (*placed)[1].offset + (*placed)[1].length);
    }

    // The signature and the boot flag are in the MBR whatever the sector size.
    auto mbr = read_bytes(image, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The signature is stored with its lowest byte first: 34 12 FE CA. The top byte is cast to
    // unsigned before the shift, as 0xCA << 24 does not fit a signed int.
    EXPECT_EQ(mbr[440] | mbr[441] << 8 | mbr[442] << 16 | uint32_t(mbr[443]) << 24, 0xCAFE1234u);
    // Entries are 16 bytes long and start at 446, so the second is at 462. In an entry, byte 0 is
    // the boot flag, byte 4 the type and bytes 8 to 11 the first LBA.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(mbr[462 + 4], 0x05);

    // sfdisk is given no sector size and takes 512 for a plain file, so it can only judge this
    // layout; the other branch reads the LBA from the MBR itself.
    if (sector_size == 512) {
      auto verify = fixture::run_tool({"sfdisk", "--verify", image.string()});
      EXPECT_EQ(verify.status, 0) << verify.output;
      auto parts = sfdisk_json(image)["partitiontable"]["partitions"];
      ASSERT_EQ(parts.size(), 4u);
      EXPECT_EQ(parts[0]["bootable"], true);
      EXPECT_EQ(parts[2]["node"].get<std::string>().back(), '5');
      // sfdisk prints the type without its leading zero, so "0c" reads "c".
      EXPECT_EQ(parts[2]["type"], "c");
    } else {
      // The table counts in 4096-byte sectors: LBA fields hold bytes / 4096.
      uint32_t first_lba = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | uint32_t(mbr[457]) << 24;
      EXPECT_EQ(uint64_t{first_lba} * 4096, (*placed)[0].offset);
    }
  }
}

// Each case carries one fault, and `what` names it in a failure message. Only the refusal is
// checked, not the error's text.
TEST(DiskImage, RejectsWhatTheToolsCannotMake) {
  fs::path dir = fixture::fresh_dir("disk_image_bad");
  struct Case {
    const char *what;
    DiskImageSpec spec;
  };
  // Leaves the table style at the spec's default; cases meant for MBR set the style after they are
  // added.
  auto gpt_with = [](PartitionSpec p) {
    DiskImageSpec spec;
    spec.partitions = {p};
    return spec;
  };
  std::vector<Case> cases;
  cases.push_back({"sector size", {}});
  cases.back().spec.sector_size = 1024;
  cases.push_back({"type code", gpt_with(part(1, "zz99"))});
  // The attribute itself is set on the next line; apart from it this is an ordinary partition.
  cases.push_back({"attribute bit 5", gpt_with(part(1, "0700"))});
  cases.back().spec.partitions[0].gpt_attributes = 1u << 5;
  cases.push_back({"quote in name", gpt_with(part(1, "0700", "a\"b"))});
  cases.push_back({"logical on GPT", gpt_with(logical(1, "0700"))});
  // Three hex digits do not fit the one-byte type field of an MBR entry.
  cases.push_back({"MBR type not a byte", gpt_with(part(1, "700"))});
  cases.back().spec.style = TableStyle::Mbr;
  cases.push_back({"five primaries", {}});
  cases.back().spec.style = TableStyle::Mbr;
  // An MBR has four slots, so a fifth partition that is not logical has no place.
  cases.back().spec.partitions.assign(5, part(1, "07"));
  // 16 MiB are asked for in an image that the next line makes 8 MiB large.
  cases.push_back({"partition past the end", gpt_with(part(16, "0700"))});
  cases.back().spec.size_mib = 8;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto placed = fixture::make_disk_image(dir / "bad.img", c.spec);
    EXPECT_FALSE(placed.ok());
  }
}

// Covers what the other tests rely on when they call outside programs: input, environment, exit
// status, working folder and the answer for a missing tool.
TEST(RunTool, PassesInputEnvironmentAndStatus) {
  fixture::ToolOptions opt = with_env("FIXTURE_X", "x y");
  opt.input = "hello\n";
  // The script writes to standard error, so finding the line in `output` shows that this stream is
  // collected too. The blank in the value shows that it arrives whole.
  auto echo =
      fixture::run_tool({"sh", "-c", "read line; echo \"$line/$FIXTURE_X\" >&2; exit 3"}, opt);
  EXPECT_EQ(echo.status, 3);
  EXPECT_EQ(echo.output, "hello/x y\n");

  fs::path dir = fixture::fresh_dir("run_tool_cwd");
  fixture::ToolOptions in_dir;
  in_dir.cwd = dir;
  auto pwd = fixture::run_tool({"pwd"}, in_dir);
  EXPECT_EQ(pwd.output, dir.string() + "\n");

  // A child that never reads its input must not hurt the caller.
  fixture::ToolOptions flood;
  // 1 MiB is more than a pipe usually holds, so the writer still has data left when `true` ends.
  // The caller must neither hang nor die from SIGPIPE.
  flood.input = std::string(1 << 20, 'x');
  auto deaf = fixture::run_tool({"true"}, flood);
  EXPECT_EQ(deaf.status, 0);

  auto missing = fixture::run_tool({"duplora-no-such-tool"});
  // 127 is the status a shell gives for a command it cannot find.
  EXPECT_EQ(missing.status, 127);
  EXPECT_FALSE(fixture::have_tool("duplora-no-such-tool"));
  EXPECT_TRUE(fixture::have_tool("mkfs.fat")); // in /usr/sbin, off a user's PATH
}

TEST(FreshDir, StartsEmptyUnderTheFixtureFolder) {
  fs::path dir = fixture::fresh_dir("fresh/../dir");
  // The slashes become underscores, so a name stays one folder and its ".." cannot lead out of the
  // fixture folder.
  EXPECT_EQ(dir.filename(), "fresh_.._dir");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the folder is made anew.
  std::ofstream(dir / "leftover") << "x";
  dir = fixture::fresh_dir("fresh/../dir");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
