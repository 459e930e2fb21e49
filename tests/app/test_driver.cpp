/*
 * Counting stubs for the start-up steps over one process-wide TestDriver, which test_driver_reset
 * clears along with its steps.
 */
#include "tests/app/test_driver.h"

#include "port/driver.h"

namespace {
TestDriver steps;
}

TestDriver& test_driver() { return steps; }

void test_driver_reset() { steps = TestDriver{}; }

void driver_cleanup_stale()
{
    ++steps.cleanup_calls;
    if (steps.cleanup) steps.cleanup();
}

int driver_open(bool use_x64)
{
    (void)use_x64;
    ++steps.open_calls;
    // Without an open step, the answer is 0.
    return steps.open ? steps.open() : 0;
}
