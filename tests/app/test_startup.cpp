/*
 * Counting stubs for the start-up steps over one process-wide TestStartup, which
 * test_startup_reset clears along with its steps.
 */
#include "tests/app/test_startup.h"

#include "port/driver.h"

namespace {
TestStartup steps;
}

TestStartup& test_startup() { return steps; }

void test_startup_reset() { steps = TestStartup{}; }

void driver_cleanup_stale()
{
    ++steps.cleanup_calls;
    if (steps.cleanup) steps.cleanup();
}

int driver_open(bool use_x64)
{
    (void)use_x64;
    ++steps.open_calls;
    // Without an open step, driver_open reports 0, the ready answer.
    return steps.open ? steps.open() : 0;
}
