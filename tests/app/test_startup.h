// The start-up steps (driver_cleanup_stale, driver_open) for in-process runs
// of the program: by default the port backend that the test fixture set
// stays in place and driver_open reports it ready. A test can put its own
// steps in.
#pragma once
#include <functional>

struct TestStartup {
    int cleanup_calls = 0;
    int open_calls = 0;
    std::function<void()> cleanup;   // runs inside driver_cleanup_stale when set
    std::function<int()> open;       // replaces driver_open's answer when set
};

// The process-wide steps; reset between tests by test_startup_reset.
TestStartup& test_startup();
void test_startup_reset();
