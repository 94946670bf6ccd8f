// The test kit's process runner against the real executable.
#include <gtest/gtest-spi.h>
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

// In the sanitizer build a child's fault must fail the test that ran it, whatever the test
// checks of the child.
TEST(Harness, ASanitizerReportOfAChildFailsTheTest) {
  for (const char* report : {"==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1",
                             "==1==ERROR: LeakSanitizer: detected memory leaks",
                             "src/main.cpp:52:64: runtime error: signed integer overflow"}) {
    SCOPED_TRACE(report);
    EXPECT_NONFATAL_FAILURE(ts::run({"/bin/sh", "-c", std::string("echo '") + report + "' >&2"}, {}),
                            "sanitizer error");
  }
  EXPECT_EQ(ts::run({"/bin/sh", "-c", "echo 'erro comum' >&2; exit 1"}, {}).status, 1);
}

}  // namespace
