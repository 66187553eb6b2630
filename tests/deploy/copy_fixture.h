// What the copy tests start from: a scratch folder, the log lines and the
// bars captured, and a payload held in memory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/bar_capture.h"
#include "support/fake_payload_tree.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv6::testing {

struct CopyFixture : ::testing::Test {
  ScopedTempDir tmp;
  LogCapture log;
  BarCapture bars;
  FakePayloadTree payload;

  std::string at(const std::string& name) const { return tmp / name; }
};

}  // namespace qv6::testing
