// Linked into every test program: points the tests at this build's programs and fixture
// folder unless the environment already names others.
#include <cstdlib>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    setenv("DUPLORA_BIN_DIR", DUPLORA_TEST_BIN_DIR, 0);
    setenv("DUPLORA_FIXTURE_DIR", DUPLORA_TEST_FIXTURE_DIR, 0);
  }
} const g_test_environment;
} // namespace
