// GoogleTest glue for fixtures: a fixture that cannot be built here skips its test.
#pragma once

#include <gtest/gtest.h>

#include "platform/error.h"

// Checks a plat::Status or plat::Result of a fixture builder: kNotSupported (FUSE, a loop
// device or a tool missing on this machine) skips the test with the builder's message;
// any other failure fails it. Use in the test body or a void helper.
#define DUPLORA_ASSERT_FIXTURE(expr)                                                               \
  do {                                                                                             \
    const auto &duplora_fixture_result_ = (expr);                                                  \
    if (!duplora_fixture_result_.ok()) {                                                           \
      if (duplora_fixture_result_.error().code == ::plat::kNotSupported)                           \
        GTEST_SKIP() << "fixture unavailable: " << duplora_fixture_result_.error().text();         \
      FAIL() << "fixture failed: " << duplora_fixture_result_.error().text();                      \
    }                                                                                              \
  } while (0)

// Stops the test when a fixture was not built (`built` false): where what failed is missing on
// this machine (`skip` true: a tool, FUSE, a loop device) it skips the test with `why`, for
// anything else it fails it. Use in the test body or a void helper.
#define DUPLORA_NEED(built, why, skip)                                                             \
  do {                                                                                             \
    if (!(built)) {                                                                                \
      if (skip)                                                                                    \
        GTEST_SKIP() << (why);                                                                     \
      FAIL() << (why);                                                                             \
    }                                                                                              \
  } while (0)
