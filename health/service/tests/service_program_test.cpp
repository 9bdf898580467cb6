// Tests of the ZelkDiskMonitor program itself: its "-i" and "-u" command lines, and the service
// serving the channel across processes and stopping in time.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "health/service/broker_service.h"
#include "health/service/tests/health_machine.h"
#include "platform/bytes.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text.h"
#include "testing/machine_folder.h"

namespace fs = std::filesystem;
namespace svc = plat::services;
namespace p = request_param;
using plat::registry::Root;

namespace {

const std::string kServiceKey = std::string(svc::kServicesKey) + "\\HealthView Service";

class ServiceProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fixture::make_health_machine(
        {fixture::health_disk("ST1000DM003", plat::BusType::Sata, {{0x09, 99, 99, 1234, 0}})});
    on_ = std::make_unique<fixture::OnMachine>(dir_);
  }
  void TearDown() override { on_.reset(); }

  // Runs the program; it must end with 0 and write nothing.
  static void Run(const std::vector<std::string> &args) {
    plat::ProcessOptions options;
    options.capture_output = true;
    options.merge_stderr = true;
    auto r = plat::run("ZelkDiskMonitor", args, options, 30'000);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exit_code, 0u);
    EXPECT_EQ(r->output, "");
  }

  static uint32_t State(const svc::Service &s) {
    auto st = s.query_status();
    return st ? st->current_state : 0;
  }

  fs::path dir_;
  std::unique_ptr<fixture::OnMachine> on_;
};

// One request through the channel as a client makes it.
struct Exchange {
  std::unique_ptr<CServiceChannel> channel;
  ServiceRequestBlock *block = nullptr;

  Exchange() {
    int error = -1;
    channel = CServiceChannel::Create(&error);
    EXPECT_EQ(error, kChannelOk);
  }
  uint8_t *param(uint32_t field) { return BlockBytes(block) + kViewerParamOffset + field; }
  void Begin(int32_t kind) {
    ASSERT_TRUE(channel->Lock(10'000));
    block = channel->MarkEnd();
    std::memset(BlockBytes(block) + 8, 0, 0x800 - 8);
    block->ParamOffset = kViewerParamOffset;
    block->RequestType = kind;
  }
  int Post() {
    int r = channel->PostAndWait(20'000);
    channel->Unlock();
    return r;
  }
};

} // namespace

TEST_F(ServiceProgramTest, InstallsAndRemovesItself) {
  Run({"-i"});
  auto key =
      plat::registry::Key::open(Root::LocalMachine, kServiceKey, plat::registry::Access::ReadWrite);
  ASSERT_TRUE(key.ok()) << key.error().text();
  // The service names the program's own file, wherever the link it was started through lies.
  const std::string program =
      std::filesystem::canonical(*plat::resolve_program("ZelkDiskMonitor")).string();
  EXPECT_EQ(*key->get_string("ImagePath"), "\"" + program + "\"");
  EXPECT_EQ(*key->get_dword("Type"), 0x110u);
  EXPECT_EQ(*key->get_dword("Start"), 2u);
  EXPECT_EQ(*key->get_dword("ErrorControl"), 1u);
  EXPECT_EQ(*key->get_string("DisplayName"), "HealthView Service");
  EXPECT_EQ(*key->get_string("ObjectName"), "LocalSystem");

  // A second install changes nothing.
  ASSERT_TRUE(key->set_dword("Start", 3).ok());
  Run({"-I"});
  EXPECT_EQ(*key->get_dword("Start"), 3u);

  Run({"-U"});
  EXPECT_FALSE(plat::registry::Key::open(Root::LocalMachine, kServiceKey).ok());
  Run({"-u"});
  // Started outside the service manager, the program ends at once.
  Run({});
  Run({"--anything"});

  EXPECT_EQ(QuotedServicePath("/a b/ZelkDiskMonitor"), "\"/a b/ZelkDiskMonitor\"");
  EXPECT_EQ(QuotedServicePath(std::string(252, 'x')).size(), 254u);
  EXPECT_EQ(QuotedServicePath(std::string(253, 'x')), "") << "255 with its terminator is the limit";
}

// A client that comes first creates the channel; the service started later serves it, refuses
// what it must, and stops within 3 seconds of the stop control.
TEST_F(ServiceProgramTest, ServesTheChannelAndStopsInTime) {
  Exchange client;
  Run({"-i"});
  auto manager = svc::Manager::open(svc::kManagerAllAccess);
  auto service = manager->open_service("HealthView Service", svc::kServiceAllAccess);
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(service->start().ok());
  for (int i = 0; i < 500 && State(*service) != svc::kRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(State(*service), svc::kRunning);

  client.Begin(kRequestCreateFile);
  plat::put_le32(client.param(p::kAccess), 0xC0000000);
  plat::put_le32(client.param(p::kDisposition), 3);
  auto path = plat::text::utf8_to_utf16le("\\\\.\\physicaldrive0");
  std::copy(path.begin(), path.end(), client.param(p::kPath));
  ASSERT_EQ(client.Post(), kChannelOk);
  EXPECT_EQ(client.block->Result, 1u);
  const uint64_t handle = client.block->Handle;
  EXPECT_NE(handle, kInvalidBrokerHandle);
  EXPECT_EQ(client.channel->CheckEnd(), kChannelOk);

  client.Begin(kRequestRegCreateKeyEx);
  ASSERT_EQ(client.Post(), kChannelOk);
  EXPECT_EQ(client.block->RegistryStatus, 87u);
  EXPECT_EQ(client.block->Result, 0u);

  client.Begin(kRequestCloseHandle);
  client.block->Handle = handle;
  ASSERT_EQ(client.Post(), kChannelOk);
  EXPECT_EQ(client.block->Result, 1u);

  auto stopping = service->control(svc::kControlStop);
  ASSERT_TRUE(stopping.ok()) << stopping.error().text();
  const auto asked = std::chrono::steady_clock::now();
  while (State(*service) != svc::kStopped &&
         std::chrono::steady_clock::now() - asked < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(State(*service), svc::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3000));

  // Nobody serves now: the client's bounded wait ends with the reply error.
  client.Begin(kRequestCloseHandle);
  EXPECT_EQ(client.channel->PostAndWait(50), kChannelMappingFailed);
  client.channel->Unlock();
  Run({"-u"});
}
