// The debug session on the simulated chip: attempt counts, pauses and the
// exact diagnostic texts, in the healthy case and in each failure path.
#include <gtest/gtest.h>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "tests/support/fixture.h"
#include "tests/support/wire.h"

namespace {

// Exercises the chip debug session against a simulated chip whose sim::FaultPlan injects missing
// ACKs, altered DBGR answers and stuck status bits. Each test checks three records the fixture
// keeps: the decoded mailbox traffic on the wire, the pauses asked of the clock, and the console
// text. The helpers here build expected pause lists and count the EXECUTE commands that carried
// one exact function and request, which is how retry counts are pinned down. A test either uses
// the fixture's default chip or calls use_chip with a plan, and most reach DBGR with dbgr_enter
// before the operation under test.
std::vector<uint32_t> repeated(uint32_t ms, size_t n) { return std::vector<uint32_t>(n, ms); }

// Counts only EXECUTE events whose function and whole request both match, so a request differing
// in one byte or in length is not counted; a result of 10 means ten attempts of that exact access.
size_t count_executes(const std::vector<WireEvent>& events, uint8_t function, std::vector<uint8_t> request)
{
    size_t n = 0;
    for (const auto& e : events)
        if (e.command == MBX_CMD_EXECUTE && e.function == function && e.request == request) ++n;
    return n;
}


// Probability 1.0 leaves every exchange unacknowledged, which drives each operation to its attempt
// limit.
sim::FaultPlan never_ack()
{
    sim::FaultPlan plan;
    plan.nack_probability = 1.0;
    return plan;
}

TEST_F(ChipTest, RegisterAccessGivesUpAfterTenUnacknowledgedExchanges)
{
    use_chip(never_ack());
    // Preset so the test can see that a failed read leaves the caller's variable unchanged.
    uint8_t value = 0x77;
    EXPECT_FALSE(reg_read(0xFFC3, value));
    EXPECT_EQ(value, 0x77);
    EXPECT_FALSE(reg_write(0xFFD1, 0x60));
    auto events = decode_wire(wire->accesses());
    // Read and write are counted by their own requests, so each access's limit of ten attempts is
    // checked separately.
    EXPECT_EQ(count_executes(events, MBX_FN_READ, {0xFF, 0xC3}), 10u);
    EXPECT_EQ(count_executes(events, MBX_FN_WRITE, {0xFF, 0xD1, 0x60}), 10u);
    for (uint8_t command : wire->writes_to(MBX_PORT_COMMAND))
        EXPECT_NE(command, MBX_CMD_READ_REPLY); // no reply fetched after a missing ACK
    // Register retries need neither a pause nor any printed text.
    EXPECT_TRUE(clock.pauses().empty());
    EXPECT_EQ(console.out(), "");
}

TEST_F(ChipTest, RegisterReadSucceedsOnTheFirstAckAfterMissedOnes)
{
    sim::FaultPlan plan;
    // The first two READ executes get no ACK; the three FF C0 requests counted below show the read
    // stops at the first one acknowledged.
    plan.nack = {{MBX_FN_READ, 1}, {MBX_FN_READ, 2}};
    use_chip(plan);
    ASSERT_TRUE(dbgr_enter());
    uint8_t value = 0;
    EXPECT_TRUE(reg_read(REG_CHIP_MAIN, value));
    EXPECT_EQ(value, CHIP_MAIN_ID);
    EXPECT_EQ(count_executes(decode_wire(wire->accesses()), MBX_FN_READ, {0xFF, 0xC0}), 3u);
    expect_no_violations();
}

TEST_F(ChipTest, DbgrEnterPausesBeforeEachAnswerAndGivesUpAfterThree)
{
    ASSERT_TRUE(dbgr_enter());
    // One pause of 120 ms for the single successful attempt.
    EXPECT_EQ(clock.pauses(), repeated(120, 1));
    EXPECT_TRUE(chip->in_dbgr());
    expect_no_violations();

    sim::FaultPlan plan;
    // A forced answer of 0x55 fails every attempt: three ENTER_DBGR commands and three pauses,
    // since the pause comes before each answer is judged.
    plan.dbgr_answer_override = true;
    plan.dbgr_answer = 0x55;
    use_chip(plan);
    EXPECT_FALSE(dbgr_enter());
    EXPECT_EQ(wire->writes_to(MBX_PORT_COMMAND), std::vector<uint8_t>(3, MBX_CMD_ENTER_DBGR));
    EXPECT_EQ(clock.pauses(), repeated(120, 3));
}

TEST_F(ChipTest, DbgrExitWritesOnceAndLeavesDbgr)
{
    ASSERT_TRUE(dbgr_enter());
    wire->clear();
    EXPECT_TRUE(dbgr_exit());
    // Leaving DBGR is one write of FF C4 10 and nothing else.
    EXPECT_EQ(decode_wire(wire->accesses()), (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xC4, 0x10})}));
    EXPECT_FALSE(chip->in_dbgr());

    use_chip(never_ack());
    EXPECT_FALSE(dbgr_exit());
    // Even unacknowledged, the exit write goes out once: there is no retry.
    EXPECT_EQ(count_executes(decode_wire(wire->accesses()), MBX_FN_WRITE, {0xFF, 0xC4, 0x10}), 1u);
}

TEST_F(ChipTest, UnlockWithoutAckPausesAfterEveryAttemptTheLastOneToo)
{
    use_chip(never_ack());
    EXPECT_FALSE(chip_unlock());
    EXPECT_EQ(count_executes(decode_wire(wire->accesses()), MBX_FN_WRITE, {0xFF, 0xFE, 0x1E, 0xD4}), 10u);
    // The unlock is tried ten times with a 120 ms pause after each attempt, including the tenth.
    EXPECT_EQ(clock.pauses(), repeated(120, 10));
}

TEST_F(ChipTest, Ffe1BitsAreOredInAndBitThreeKeepsItsValue)
{
    ASSERT_TRUE(dbgr_enter());
    struct Case {
        uint8_t before;
        uint8_t written;
    };
    // The write is the read value ORed with 0xF7: 0x00 gives 0xF7 and 0x08 gives 0xFF, so bit 3 is
    // written as it was read.
    for (Case c : {Case{0x00, 0xF7}, Case{0x08, 0xFF}}) {
        ASSERT_TRUE(reg_write(0xFFE1, c.before));
        wire->clear();
        EXPECT_TRUE(chip_set_ffe1_bits());
        EXPECT_EQ(decode_wire(wire->accesses()),
                  (std::vector<WireEvent>{exec(MBX_FN_READ, {0xFF, 0xE1}), exec(MBX_FN_WRITE, {0xFF, 0xE1, c.written})}))
            << "0xFFE1 read as " << int(c.before);
    }
    expect_no_violations();
}

TEST_F(ChipTest, WatchdogResetRunsItsSequenceAndPrintsSmsrThenWdt)
{
    ASSERT_TRUE(dbgr_enter());
    wire->clear();
    clock.clear();
    ASSERT_TRUE(chip_wdt_reset());
    auto events = decode_wire(wire->accesses());
    std::vector<WireEvent> writes;
    for (const auto& e : events)
        if (e.function == MBX_FN_WRITE) writes.push_back(e);
    // Unlock, three fixed register writes, then the FFE1 write whose value depends on what was
    // read.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(std::vector<WireEvent>(writes.begin(), writes.begin() + 4),
              (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xFE, 0x1E, 0xD4}),
                                      exec(MBX_FN_WRITE, {0xFF, 0xD1, 0x60}),
                                      exec(MBX_FN_WRITE, {0xFF, 0xE0, 0xFF}),
                                      exec(MBX_FN_WRITE, {0xFF, 0xD3, 0x10})}));
    ASSERT_EQ(writes[4].request.size(), 3u);
    EXPECT_EQ(writes[4].request[0], 0xFF);
    EXPECT_EQ(writes[4].request[1], 0xE1);
    // Masking with 0xF7 checks the ORed bits whatever bit 3 held.
    EXPECT_EQ(writes[4].request[2] & 0xF7, 0xF7);
    // One readable SMSR poll with bit 6 clear: its value, its pause, then "WDT ".
    EXPECT_EQ(console.out().substr(0, 4), "SMSR");
    EXPECT_EQ(console.out().substr(console.out().size() - 4), "WDT ");
    EXPECT_EQ(console.out().find('\n'), std::string::npos);
    // One SMSR poll means one 500 ms pause.
    EXPECT_EQ(clock.pauses(), repeated(500, 1));
    EXPECT_EQ(chip->counters().watchdog_resets, 1u);
    expect_no_violations();
}

TEST_F(ChipTest, WatchdogResetWithSmsrBusyPollsTenTimesPerPassForTenPasses)
{
    sim::FaultPlan plan;
    // Bit 6 never clears, so every pass polls FFD3 ten times with a 500 ms pause and text each: 10
    // passes × 10 polls = 100 reads, pauses and "SMSR " texts.
    plan.smsr_bit6_stuck = true;
    use_chip(plan);
    ASSERT_TRUE(dbgr_enter());
    wire->clear();
    clock.clear();
    console.reset();
    EXPECT_FALSE(chip_wdt_reset());
    auto events = decode_wire(wire->accesses());
    EXPECT_EQ(count_executes(events, MBX_FN_WRITE, {0xFF, 0xFE, 0x1E, 0xD4}), 10u); // each pass begins with the unlock
    EXPECT_EQ(count_executes(events, MBX_FN_READ, {0xFF, 0xD3}), 100u);
    EXPECT_EQ(clock.pauses(), repeated(500, 100));
    EXPECT_EQ(console.out().find("WDT"), std::string::npos);
    size_t smsr_texts = 0;
    // Searching again from at + 1 counts each occurrence once.
    for (size_t at = console.out().find("SMSR "); at != std::string::npos; at = console.out().find("SMSR ", at + 1))
        ++smsr_texts;
    EXPECT_EQ(smsr_texts, 100u);
    EXPECT_EQ(chip->counters().watchdog_resets, 0u);
}

TEST_F(ChipTest, RegisterChecksOnlyPrintMismatchesAndDependOnUnlockAndSmsr)
{
    sim::FaultPlan plan;
    plan.ff88_override_enabled = true;
    plan.ff88_value_override = 0x00;
    plan.ffe0_override_enabled = true;
    plan.ffe0_value_override = 0xFF;
    use_chip(plan);
    ASSERT_TRUE(dbgr_enter());
    console.reset();
    clock.clear();
    EXPECT_TRUE(chip_check_registers());
    // With FF88 forced to 0 and FFE0 to 0xFF, "FF88 0" appears twice and "FFE0 ff" once before the
    // SMSR text.
    EXPECT_EQ(console.out().substr(0, 25), "FF88 0 FF88 0 FFE0 ff SMS");
    EXPECT_EQ(clock.pauses(), (std::vector<uint32_t>{2, 500}));

    // The same plan with SMSR bit 6 stuck makes the whole check fail.
    plan.smsr_bit6_stuck = true;
    use_chip(plan);
    ASSERT_TRUE(dbgr_enter());
    EXPECT_FALSE(chip_check_registers());
}

TEST_F(ChipTest, IdentifyNeedsDbgrAndReadsChipSubOnlyAfterChipMainMatched)
{
    ASSERT_TRUE(dbgr_enter());
    console.reset();
    clock.clear();
    EXPECT_TRUE(chip_identify());
    // In DBGR the identification needs no pause.
    EXPECT_EQ(console.out(), "chip id : 5937\n");
    EXPECT_TRUE(clock.pauses().empty());

    use_chip(sim::FaultPlan{}); // not in DBGR: ChipMain reads something else
    EXPECT_FALSE(chip_identify());
    auto events = decode_wire(wire->accesses());
    // Outside DBGR each of the ten FF C0 reads is followed by a 100 ms pause, and FF C1 is never
    // read because the first register never matched.
    EXPECT_EQ(count_executes(events, MBX_FN_READ, {0xFF, 0xC0}), 10u);
    EXPECT_EQ(count_executes(events, MBX_FN_READ, {0xFF, 0xC1}), 0u);
    EXPECT_EQ(clock.pauses(), repeated(100, 10));
    EXPECT_EQ(console.out(), "");
}

TEST_F(ChipTest, VersionQueryInDbgrReportsStillInDbgrWithoutQuerying)
{
    ASSERT_TRUE(dbgr_enter());
    console.reset();
    wire->clear();
    // In DBGR the query prints the two ID bytes and the SMSR line, then reports "Still in DBGR"
    // without sending any VERSION execute.
    EXPECT_EQ(chip_read_version(false, 0), VERSION_STILL_IN_DBGR);
    const std::string& out = console.out();
    EXPECT_EQ(out.substr(0, 25), "ChipMain 59 ChipSub 37 SC");
    EXPECT_NE(out.find("\nSMSR "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 14), "Still in DBGR\n");
    EXPECT_EQ(chip->counters().executes_by_function[MBX_FN_VERSION], 0u);
}

TEST_F(ChipTest, VersionQueryComparesWithTheExpectedVersionOnlyWhenAsked)
{
    // A flash holding version 1a0c, running after power-on.
    auto& flash = chip->flash();
    flash.fill(0xFF);
    const char header[] = "KXR";
    // The header goes at bytes 64..66 and the version characters at 76..79; the mixed-case "1A0c"
    // is read as 0x1A0C.
    std::copy(header, header + 3, flash.begin() + 64);
    const char version[] = "1A0c";
    std::copy(version, version + 4, flash.begin() + 76);
    chip->power_on();
    ASSERT_EQ(chip->running_version(), 0x1A0C);

    console.reset();
    // Without the compare flag the expected version 0x1A0D is ignored and the query still returns
    // VERSION_OK.
    EXPECT_EQ(chip_read_version(false, 0x1A0D), VERSION_OK);
    EXPECT_NE(console.out().find("version 1a c 1a0c\n"), std::string::npos) << console.out();

    // With the flag set, 0x1A0D against a running 0x1A0C is a mismatch, while 0x1A0C passes.
    EXPECT_EQ(chip_read_version(true, 0x1A0D), VERSION_NO_ANSWER_OR_MISMATCH);
    EXPECT_EQ(chip_read_version(true, 0x1A0C), VERSION_OK);
    expect_no_violations();
}

TEST_F(ChipTest, VersionQueryGoesOnWhenTheIdReadsFailAndGivesUpAfterTenQueries)
{
    sim::FaultPlan plan;
    for (uint32_t n = 1; n <= 20; ++n) plan.nack.push_back({MBX_FN_READ, n}); // ChipMain and ChipSub
    // Ten unacknowledged VERSION executes exhaust the query; the failed ID reads print no "Chip"
    // text, yet the query goes on to the SCSR line.
    for (uint32_t n = 1; n <= 10; ++n) plan.nack.push_back({MBX_FN_VERSION, n});
    use_chip(plan);
    EXPECT_EQ(chip_read_version(false, 0), VERSION_NO_ANSWER_OR_MISMATCH);
    EXPECT_EQ(console.out().find("Chip"), std::string::npos);
    EXPECT_EQ(console.out().substr(0, 5), "SCSR ");
    EXPECT_EQ(console.out().find("version"), std::string::npos);
    EXPECT_EQ(chip->counters().executes_by_function[MBX_FN_VERSION], 10u);
}

} // namespace
