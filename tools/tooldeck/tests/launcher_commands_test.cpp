// Tests of what the launcher's buttons do without windows: command targets, argument splitting,
// the address command, free letters, the network listing and the about box's texts.
#include "tools/tooldeck/launcher_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/letters.h"
#include "platform/registry.h"
#include "testing/disk_image.h"
#include "testing/machine_folder.h"
#include "tools/tooldeck/network_share.h"

namespace {

namespace fs = std::filesystem;

// Every button made here carries the same argument, quotes included, so the test below can check
// that a resolved target hands it on exactly as written, without splitting or unquoting it.
LauncherButton WithCommand(const std::string &command) {
  LauncherButton b;
  b.defined = true;
  b.command = command;
  b.commandArg = "/x \"a b\"";
  return b;
}

TEST(LauncherCommands, ButtonCommandsResolveAsTheLauncherReadsThem) {
  ::setenv("TOOLDECK_TEST_DIR", "/opt/t", 1);
  // The built-in command words are matched with their case: "CmdPrompt" is the prompt, while
  // "cmdprompt" becomes a file below the base path. "NetworkDriveAnything" shows that text after
  // "NetworkDrive" does not matter. Variables are expanded before the base path is considered, so
  // "%TOOLDECK_TEST_DIR%\y" becomes "/opt/t\y" and gets no base. A share path does get it:
  // "/base", a joining backslash and "\\srv" give three backslashes in a row.
  struct Case {
    std::string command;
    CommandKind kind;
    std::string target;
  } cases[] = {
      {"", CommandKind::None, ""},
      {"https://example.org/a", CommandKind::Target, "https://example.org/a"},
      {"http:x", CommandKind::Target, "http:x"},
      {"NetworkDriveAnything", CommandKind::NetworkDrive, ""},
      {"InfInstall", CommandKind::InfInstall, ""},
      {"SetIPAddress", CommandKind::SetIPAddress, ""},
      {"CmdPrompt", CommandKind::CmdPrompt, ""},
      {"cmdprompt", CommandKind::Target, "/base\\cmdprompt"}, // a file name in lower case
      {"tools\\x.exe", CommandKind::Target, "/base\\tools\\x.exe"},
      {"\\\\srv\\share\\x.exe", CommandKind::Target, "/base\\\\\\srv\\share\\x.exe"},
      {"C:\\x.exe", CommandKind::Target, "C:\\x.exe"},
      {"%TOOLDECK_TEST_DIR%\\y", CommandKind::Target, "/opt/t\\y"},
  };
  for (const auto &c : cases) {
    const CommandTarget t = ResolveButtonCommand(WithCommand(c.command), "/base");
    EXPECT_EQ(t.kind, c.kind) << c.command;
    EXPECT_EQ(t.target, c.target) << c.command;
    // The argument is compared for plain targets alone; for the built-in commands the test leaves
    // it open.
    if (t.kind == CommandKind::Target) {
      EXPECT_EQ(t.argument, "/x \"a b\"");
    }
  }
  // Without a base path commands are used as written.
  EXPECT_EQ(ResolveButtonCommand(WithCommand("tools\\x.exe"), "").target, "tools\\x.exe");
}

TEST(LauncherCommands, ArgumentsSplitAsWindowsSplitsACommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitCommandArguments(""), V{});
  EXPECT_EQ(SplitCommandArguments("  /a  b "), (V{"/a", "b"}));
  // Quotes keep the blank inside the path, and ";" is an ordinary character: ";rm" and "-rf" come
  // out as two plain arguments, with no shell meaning.
  EXPECT_EQ(SplitCommandArguments("\"C:\\a b\\c\" ;rm -rf"), (V{"C:\\a b\\c", ";rm", "-rf"}));
  // Two backslashes before a quote stand for one backslash, and the quote still opens a quoted
  // part, so a\\"b c" becomes the single argument a\b c.
  EXPECT_EQ(SplitCommandArguments("a\\\\\"b c\""), (V{"a\\b c"}));
  // A backslash directly before a quote makes the quote literal, while one before another
  // character, as in x\y, stays as it is.
  EXPECT_EQ(SplitCommandArguments("\\\"q\\\" x\\y"), (V{"\"q\"", "x\\y"}));
}

TEST(LauncherCommands, AddressCommandWritesNoneOnlyForAZeroGateway) {
  using V = std::vector<std::string>;
  // With the second value false the result ends at "dhcp", and the address, mask and gateway are
  // not written at all.
  EXPECT_EQ(SetAddressArguments({5, false, 0, 0, 0}),
            (V{"interface", "ip", "set", "address", "5", "dhcp"}));
  EXPECT_EQ(SetAddressArguments({2, true, 0xC0A80105, 0xFFFFFF00, 0}),
            (V{"interface", "ip", "set", "address", "2", "static", "192.168.1.5", "255.255.255.0",
               "none"}));
  EXPECT_EQ(SetAddressArguments({2, true, 0x0A000002, 0xFF000000, 0x0A000001}).back(), "10.0.0.1");
}

TEST(LauncherCommands, FreeLettersRunFromCToZ) {
  EXPECT_EQ(FreeDriveLetters(0xFFFFFFFF), std::vector<std::string>{});
  // Bit 0 stands for A:, so C: and D: are bits 2 and 3. The bits of A: and B: are clear here, yet
  // neither is offered: C to Z are 24 letters, less the two in use leaves 22.
  const auto free = FreeDriveLetters((1u << 2) | (1u << 3)); // C: and D: in use
  ASSERT_EQ(free.size(), 22u);
  EXPECT_EQ(free.front(), "E:\\");
  EXPECT_EQ(free.back(), "Z:\\");
}

TEST(LauncherCommands, NetworkListingAndSharePaths) {
  // A listing with a workgroup line, a server with a comment and one without, and shares of both
  // servers, so that each call below has lines it must pass over.
  const std::string listing = "WORKGROUP\n"
                              "\t\\\\FILES          file server\n"
                              "\t\t\\\\FILES\\public   \tPublic\n"
                              "\t\t\\\\FILES\\IPC$     \tIPC\n"
                              "\t\\\\NAS\n"
                              "\t\t\\\\NAS\\backup\n";
  auto servers = ParseSmbTree(listing, "");
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].text, "FILES");
  EXPECT_EQ(servers[0].remoteName, "\\\\FILES");
  // The server is asked for in lower case and still matches "\\FILES". The share of NAS is no
  // child of it, so with IPC$ left out a single entry remains.
  auto shares = ParseSmbTree(listing, "\\\\files");
  ASSERT_EQ(shares.size(), 1u) << "hidden shares ($) are not offered";
  EXPECT_EQ(shares[0].text, "public");
  EXPECT_TRUE(shares[0].isShare);
  EXPECT_EQ(SmbUncPath("\\\\srv\\share"), "//srv/share");
  // A closing backslash is dropped, so the same folder gives one spelling whether or not the user
  // typed it.
  EXPECT_EQ(SmbUncPath("\\\\srv\\share\\folder\\"), "//srv/share/folder");
  // An empty result is the sign for "no share path": a server without a share and a local path
  // both give it.
  EXPECT_EQ(SmbUncPath("\\\\srv"), "");
  EXPECT_EQ(SmbUncPath("C:\\x"), "");
}

// smbclient's "ls" listing: folders by their "D" attribute, names with blanks kept whole, "."
// and "..", files, the free-space line and lines of other shapes left out.
TEST(LauncherCommands, FoldersOfAShareListing) {
  const std::string listing =
      "  .                                   D        0  Mon Dec 18 10:00:00 2026\n"
      "  ..                                  D        0  Mon Dec 18 10:00:00 2026\n"
      "  Reports                             D        0  Mon Dec  8 09:05:00 2026\r\n"
      "  notes.txt                           A     1234  Mon Dec 18 10:00:00 2026\n"
      "  2026 Q4 (final)                    DH        0  Tue Jan  1 00:00:00 2026\n"
      "  Old; rm x                           D        0  Mon Dec 18 10:00:00 2026\n"
      "  Broken                              D        x  Mon Dec 18 10:00:00 2026\n"
      "  short D 0\n"
      "Domain=[FILES] OS=[Unix] Server=[Samba]\n"
      "\n"
      "\t\t12345 blocks of size 1024. 678 blocks available\n";
  // The "Reports" line ends in CR LF and must still be recognised, and "DH" counts as a folder
  // because it contains the D. "Broken" falls out because its size is no number, "short D 0"
  // because the rest of the line is missing. "Old; rm x" must arrive unchanged, since a name
  // altered here would no longer open its folder.
  EXPECT_EQ(ParseSmbFolderListing(listing),
            (std::vector<std::string>{"Reports", "2026 Q4 (final)", "Old; rm x"}));
  EXPECT_TRUE(ParseSmbFolderListing("").empty());
}

TEST(LauncherCommands, AboutBoxTextsAndKeyGroups) {
  const fs::path dir = fixture::fresh_dir("tooldeck_about_texts");
  plat::Machine machine;
  machine.time_scale = 0;
  // BIOS is set so that the two firmware sources can be told apart further down: the machine says
  // BIOS while the registry will say UEFI.
  machine.firmware = plat::Firmware::Bios;
  ASSERT_TRUE(fixture::write_machine_folder(dir / "machine", machine).ok());
  fixture::OnMachine on(dir / "machine");
  std::ofstream(dir / "PEInfo.txt") << "  first  \n" << std::string(300, 'x') << "\nlast";
  const std::string text = ReadPeInfoText(dir / "PEInfo.txt");
  // Blanks around a line are removed and each line ends in CR LF, including the last one, which
  // has no line end in the file. The 300 characters come out in pieces of 255 and 45, each as a
  // line of its own.
  EXPECT_EQ(text,
            "first\r\n" + std::string(255, 'x') + "\r\n" + std::string(45, 'x') + "\r\nlast\r\n");
  EXPECT_EQ(ReadPeInfoText(dir / "missing.txt"), "");

  EXPECT_EQ(EnvironmentLine(), "WinPE 2.0 64Bit BIOS") << "no WinPE key, no firmware variables";
  using plat::registry::Key;
  using plat::registry::Root;
  auto pe =
      Key::create(Root::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE");
  ASSERT_TRUE(pe.ok());
  ASSERT_TRUE(pe->set_string("Version", "10.0.26100.1").ok());
  auto control = Key::create(Root::LocalMachine, "SYSTEM\\CurrentControlSet\\Control");
  // The firmware type in the registry comes first. Type 1 still leads to the machine's own answer,
  // BIOS, while type 2 gives UEFI at once, although the machine is set to BIOS.
  ASSERT_TRUE(control->set_dword("PEFirmwareType", 1).ok());
  EXPECT_EQ(EnvironmentLine(), "WinPE 10.0.26100.1 64Bit BIOS") << "type 1 asks the firmware";
  ASSERT_TRUE(control->set_dword("PEFirmwareType", 2).ok());
  EXPECT_EQ(EnvironmentLine(), "WinPE 10.0.26100.1 64Bit UEFI");

  // Press answers true for the key that completes the ten and false for those before it. After the
  // wrong tenth key the whole sequence is entered again and must be accepted, so a mistake does
  // not lock the sequence.
  AccessKeySequence keys({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_FALSE(keys.Press(k));
  EXPECT_FALSE(keys.Press(11)) << "a wrong tenth key";
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_FALSE(keys.Press(k));
  EXPECT_TRUE(keys.Press(10));
}

TEST(LauncherCommands, MappingWithoutAnSmbClientSaysSo) {
  // With an SMB client present the call below would really try to mount the share, so the test
  // runs only where the early refusal is certain.
  if (!FindSmbMountProgram().empty())
    GTEST_SKIP() << "this system has an SMB client";
  const fs::path dir = fixture::fresh_dir("tooldeck_no_smb");
  plat::Machine machine;
  machine.time_scale = 0;
  ASSERT_TRUE(fixture::write_machine_folder(dir / "machine", machine).ok());
  fixture::OnMachine on(dir / "machine");
  const MapOutcome outcome = MapNetworkDrive("X:", "\\\\srv\\share", {"user", "secret"});
  EXPECT_FALSE(outcome.ok);
  // 50 is the Windows number for "not supported". The message is shown to the user, so it names
  // the missing client but must not contain the password.
  EXPECT_EQ(outcome.code, 50u);
  EXPECT_NE(outcome.message.find("SMBクライアント"), std::string::npos);
  EXPECT_EQ(outcome.message.find("secret"), std::string::npos);
}

// A mapped share's letter in the machine's letter table. A plain folder stands in for the
// mounted share (this system has no SMB client, so the mount itself is not run here).
TEST(LauncherCommands, MappedShareGetsItsLetterUntilDisconnected) {
  const fs::path dir = fixture::fresh_dir("tooldeck_mapped_letter");
  plat::Machine machine;
  machine.time_scale = 0;
  plat::VolumeSpec system;
  // The machine needs a drive of its own, C:, for the later check that disconnecting refuses a
  // drive that was not mapped.
  system.letter = 'C';
  system.folder = dir / "machine/sysroot";
  machine.volumes.push_back(system);
  fs::create_directories(dir / "machine/sysroot");
  ASSERT_TRUE(fixture::write_machine_folder(dir / "machine", machine).ok());
  fs::create_directories(dir / "share/docs");
  std::ofstream(dir / "share/docs/readme.txt") << "on the share";
  fixture::OnMachine on(dir / "machine");

  const MapOutcome mapped = RecordMappedDrive("Y:", "\\FILES\backup", dir / "share");
  ASSERT_TRUE(mapped.ok) << mapped.message;
  EXPECT_EQ(mapped.at, dir / "share");
  EXPECT_EQ(plat::letters::drive_type('Y'), plat::letters::DriveType::Remote);
  // The drive mask has bit 0 for A:, so Y: is bit 24.
  EXPECT_NE(plat::letters::logical_drives() & (1u << ('Y' - 'A')), 0u);
  EXPECT_EQ(plat::letters::volume_of_letter('Y')->remote, "\\FILES\backup");

  // A letter that has an entry is not given away again; the first mapping stays and is the one
  // disconnected below.
  const MapOutcome again = RecordMappedDrive("Y:", "\\FILES\other", dir / "share");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, 85u) << "the letter is already assigned";
  // "Y" without its colon gives 87, an invalid parameter, and not 85, although Y: is taken: the
  // form of the drive text is checked before the letter is looked up.
  EXPECT_EQ(RecordMappedDrive("Y", "\\FILES\backup", dir / "share").code, 87u);

  const MapOutcome noDrive = DisconnectNetworkDrive("Q:");
  EXPECT_FALSE(noDrive.ok);
  // The two refusals differ: 2 when nothing has the letter, 5 when a drive has it that is not a
  // mapped one. After the second, C: must still be a fixed drive.
  EXPECT_EQ(noDrive.code, 2u) << "no drive has the letter";
  const MapOutcome ownDrive = DisconnectNetworkDrive("C:");
  EXPECT_FALSE(ownDrive.ok);
  EXPECT_EQ(ownDrive.code, 5u) << "the machine's own drive is no network drive";
  EXPECT_EQ(plat::letters::drive_type('C'), plat::letters::DriveType::Fixed);

  const MapOutcome gone = DisconnectNetworkDrive("Y:");
  ASSERT_TRUE(gone.ok) << gone.message;
  EXPECT_EQ(plat::letters::drive_type('Y'), plat::letters::DriveType::NoRootDir);
  // The folder is no mount point, so disconnecting takes away the letter and nothing else. A
  // second call then fails because the letter has no entry any more.
  EXPECT_TRUE(fs::exists(dir / "share/docs/readme.txt")) << "disconnecting keeps the files";
  EXPECT_FALSE(DisconnectNetworkDrive("Y:").ok);
}

} // namespace
