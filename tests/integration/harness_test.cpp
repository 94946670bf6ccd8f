// The test kit's process runner against the real executable.
#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

using ts::Process;

// Start-up waits for the child's own listener: another server that answers on the same
// port must not pass for the child.
TEST(Harness, AnotherServerOnThePortIsNotTakenForTheChild) {
  fakes::FakeServer other;
  other.set_default(fakes::text("body {}", 200, "text/css"));
  for (auto mode : {Process::Mode::server, Process::Mode::desktop}) {
    ts::TempDir home;
    Process p(mode, home.path, {}, other.port());
    EXPECT_FALSE(p.up()) << p.out();
    EXPECT_NE(p.err().find("porta em uso"), std::string::npos) << p.err();
  }
}

}  // namespace
