// The host's chip and flash operations allocate nothing: a whole page cycle
// and the register operations run under a counting global operator new.
#include <gtest/gtest.h>

#include "chip/session.h"
#include "flash/follow.h"
#include "flash/page.h"
#include "port/clock.h"
#include "port/console.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/quiet.h"

namespace {

// Runs a whole session against a sim::SimChip installed directly as the port backend, with a clock
// that does not pause and silent console output, and counts calls to the global operator new
// around it. The sequence enters DBGR, identifies the chip, checks registers, enters follow mode,
// erases the chip, programs and verifies page 0 with and without the signature skip, then leaves
// follow mode and resets the watchdog. The backends are cleared before the checks, which need
// every step to succeed, no allocation at all, and no violation on the chip.
TEST(NoAllocation, PageCycleAndSessionOperationsAllocateNothing)
{
    NoPauseClock clock;
    SilentOutput silent;
    sim::SimChip chip;
    clock_set(&clock);
    console_set_output(&silent);
    port_set_backend(&chip);
    for (size_t i = 0; i < PAGE_SIZE; ++i) page_buffer()[i] = static_cast<uint8_t>(i * 3);

    const long before = allocation_count();
    bool ok = dbgr_enter() && follow_exit() && chip_identify() && chip_check_registers() && follow_enter();
    ok = ok && spi_write_enable() && spi_chip_erase();
    ok = ok && spi_write_enable() && spi_program_page(0, true) && spi_write_disable();
    ok = ok && spi_verify_page(0, true) == VERIFY_EQUAL;
    ok = ok && spi_write_enable() && spi_program_page(0, false) && spi_write_disable();
    ok = ok && spi_verify_page(0, false) == VERIFY_EQUAL;
    ok = ok && follow_exit() && chip_wdt_reset();
    const long used = allocation_count() - before;

    port_set_backend(nullptr);
    console_set_output(nullptr);
    clock_set(nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(used, 0);
    EXPECT_TRUE(chip.violations().empty());
}

} // namespace
