// Tests of the viewer's broker requests against the real broker service program: what each
// request answers, the busy values, and a service that stops answering.
#include "health/viewer/broker_client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "health/service/broker_service.h"
#include "health/service/smart_ioctl.h"
#include "health/viewer/tests/viewer_fixture.h"
#include "platform/bytes.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using plat::registry::Root;

namespace {

std::vector<fixture::HealthDisk> Disks() {
  fixture::HealthDisk sata =
      fixture::health_disk("ST1000DM003", plat::BusType::Sata, {{0x09, 99, 99, 1234, 0}});
  sata.mbr_signature = 0x11223344;
  return {sata};
}

} // namespace

TEST(BrokerClientTest, RequestsReachTheServiceAndComeBack) {
  fixture::ViewerMachine machine(Disks());

  const uint64_t h = RemoteCreateFile("\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, kRemoteInvalidHandle);
  uint8_t geometry[24] = {};
  uint32_t returned = 0;
  EXPECT_EQ(
      RemoteDeviceIoControl(h, kIoctlDiskGetDriveGeometry, nullptr, 0, geometry, 24, &returned), 1);
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(plat::le32(geometry + 20), 512u);

  // Without an input buffer the size still goes out and nothing is copied in: the zeroed
  // registers ask for no page, the drive refuses, and the output holds the zeroed input.
  uint8_t out[528];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(RemoteDeviceIoControl(h, kSmartRcvDriveData, nullptr, 32, out, 528, &returned), 0);
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(out[0], 0);

  uint8_t sector[512] = {};
  uint32_t read = 99;
  EXPECT_EQ(RemoteReadFile(h, sector, &read), 1);
  EXPECT_EQ(read, 512u);
  EXPECT_EQ(plat::le32(sector + 440), 0x11223344u);
  EXPECT_EQ(RemoteCloseHandle(h), 1);
  EXPECT_EQ(RemoteCloseHandle(h), 0) << "a closed handle is refused";
  EXPECT_EQ(RemoteCreateFile("\\\\.\\PhysicalDrive7"), kRemoteInvalidHandle);
  EXPECT_EQ(RemoteCreateFile("/etc/passwd"), kRemoteInvalidHandle);

  // The start-up key: this process may not write HKLM, the service does it for it, for the
  // viewer installed beside the service only.
  plat::registry::set_admin_override(false);
  auto service = plat::resolve_program("ZelkDiskMonitor");
  ASSERT_TRUE(service.ok());
  const fs::path viewer = fs::canonical(*service).parent_path() / "HealthView";
  ASSERT_TRUE(fs::is_regular_file(viewer));
  const fs::path elsewhere = machine.Dir() / "HealthView";
  std::ofstream(elsewhere) << "";
  uint64_t key = 0;
  ASSERT_EQ(RemoteOpenRunKey(&key), 0u);
  EXPECT_NE(key, 0u);
  const std::string entry = "\"" + viewer.string() + "\" /MEDIASTART";
  const auto data = plat::text::utf8_to_utf16le(entry);
  EXPECT_EQ(RemoteSetRunValue(key, data.data(), static_cast<uint32_t>(data.size())), 0u);
  auto run = plat::registry::Key::open(Root::LocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(*run->get_string("HealthView"), entry);
  for (const std::string path : {std::string("/bin/sh"), elsewhere.string()}) {
    const auto other = plat::text::utf8_to_utf16le("\"" + path + "\" /MEDIASTART");
    EXPECT_EQ(RemoteSetRunValue(key, other.data(), static_cast<uint32_t>(other.size())), 87u)
        << path;
  }
  EXPECT_EQ(*run->get_string("HealthView"), entry);
  EXPECT_EQ(RemoteDeleteRunValue(key), 0u);
  EXPECT_FALSE(run->query_value("HealthView").ok());
  EXPECT_EQ(RemoteCloseRunKey(key), 0u);
  EXPECT_EQ(RemoteDeleteRunValue(key), 87u) << "a closed key is refused";
  plat::registry::set_admin_override(std::nullopt);
}

TEST(BrokerClientTest, BusyAndSilentServiceGiveTheBusyValues) {
  fixture::ViewerMachine machine(Disks());
  // Another request of this logon holds the gate: after 10 s the request gives up, posting
  // nothing, and leaves the gate released once.
  ASSERT_EQ(machine.Gate().wait(0), plat::kWaitObject0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RemoteCloseHandle(0x104), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9900));
  EXPECT_EQ(machine.Gate().wait(0), plat::kWaitObject0);
  ASSERT_TRUE(machine.Gate().release().ok());

  // A service that no longer answers: the bounded reply wait ends each request.
  machine.Stop();
  SetBrokerReplyTimeout(200);
  uint64_t key = 77;
  EXPECT_EQ(RemoteCreateFile("\\\\.\\PhysicalDrive0"), kRemoteInvalidHandle);
  EXPECT_EQ(RemoteOpenRunKey(&key), kRemoteRegistryBusy);
  EXPECT_EQ(key, 77u);
  uint32_t read = 5;
  uint8_t sector[512];
  EXPECT_EQ(RemoteReadFile(0x104, sector, &read), 0);
  EXPECT_EQ(read, 0u);

  // Without the gate no request is made at all.
  machine.Gate().close();
  EXPECT_EQ(RemoteDeleteRunValue(1), kRemoteRegistryBusy);
  EXPECT_EQ(
      RemoteDeviceIoControl(0x104, kIoctlDiskGetDriveGeometry, nullptr, 0, nullptr, 0, nullptr), 0);
  // The service started again serves a channel that was destroyed and built anew.
  DestroyServiceChannel();
  auto gate = CreateClientGate();
  ASSERT_TRUE(gate.ok());
  SetBrokerReplyTimeout(5000);
  ASSERT_TRUE(machine.Start());
  const uint64_t h = RemoteCreateFile("\\\\.\\PhysicalDrive0");
  EXPECT_NE(h, kRemoteInvalidHandle);
  EXPECT_EQ(RemoteCloseHandle(h), 1);
}

// Two clients, the first giving up before the service answers it: the late answer is dropped
// rather than written over the second client's request, and the second gets its own answer.
TEST(BrokerClientTest, ALateAnswerNeverReachesTheNextClient) {
  fixture::ViewerMachine machine(Disks(), false);
  SetBrokerReplyTimeout(1000);
  int error = kChannelOk;
  auto peek = CServiceChannel::Create(&error);
  ASSERT_TRUE(peek) << error;
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  // The service takes its time over the first request: until its client has gone and the next
  // client's request is in the block.
  const RequestRunner slow = [&](ServiceRequestBlock &request, BrokerHandleTable &table) {
    if (served++ == 0) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (peek->Block()->Sequence == request.Sequence &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ExecuteRequest(request, table);
  };
  std::thread service([&] { (void)BrokerWorker(stop, 20, slow); });

  uint64_t first = 0;
  std::thread a([&] { first = RemoteCreateFile("\\\\.\\PhysicalDrive7"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint64_t second = RemoteCreateFile("\\\\.\\PhysicalDrive0");
  a.join();
  stop = true;
  service.join();

  EXPECT_EQ(first, kRemoteInvalidHandle) << "the first client gave up";
  EXPECT_NE(second, kRemoteInvalidHandle) << "the second client got the first one's answer";
  EXPECT_EQ(served.load(), 2);
}
