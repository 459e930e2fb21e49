// The one fixture through which tests swap the four seams: the port backend
// (a simulated chip behind a recording port), the clock, the console output
// and the cursor. Restores the defaults when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "chip/mailbox.h"
#include "port/clock.h"
#include "port/console.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"
#include "tests/support/captured_console.h"
#include "tests/support/recording_port.h"
#include "tests/support/virtual_clock.h"

class ChipTest : public ::testing::Test {
protected:
    void SetUp() override { use_chip(sim::FaultPlan{}); }

    void TearDown() override
    {
        port_set_backend(nullptr);
        clock_set(nullptr);
        console_set_output(nullptr);
        console_set_cursor_backend(nullptr);
    }

    // Replaces the chip with a fresh one built from plan, behind a fresh recorder.
    void use_chip(const sim::FaultPlan& plan)
    {
        // A chip that fell silent in an earlier test must not leave the transport quiet.
        mbx_reset_health();
        chip = std::make_unique<sim::SimChip>(plan);
        wire = std::make_unique<RecordingPort>(chip.get());
        port_set_backend(wire.get());
        clock.clear();
        console.reset();
        clock_set(&clock);
        console_set_output(&console);
        console_set_cursor_backend(&console);
    }

    // The simulated chip saw no protocol violation.
    void expect_no_violations() const
    {
        EXPECT_TRUE(chip->violations().empty()) << chip->violations().front();
    }

    std::unique_ptr<sim::SimChip> chip;
    std::unique_ptr<RecordingPort> wire;
    VirtualClock clock;
    CapturedConsole console;
};
