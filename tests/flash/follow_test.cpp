// Follow-mode control and the flash commands on the simulated chip: the
// requests on the wire, attempt counts, pauses and the identification line.
#include <gtest/gtest.h>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "flash/follow.h"
#include "tests/support/fixture.h"
#include "tests/support/wire.h"

namespace {

// Exercises follow mode and the SPI flash commands, which travel as mailbox requests: writes to FF
// F8 to enter or leave follow mode, writes of a command index followed by 0x01 to FF FE to issue a
// flash command, writes to FF FA for an address, and reads of FF FC, FF FF and 00 00 for status.
// FollowTest adds enter_follow, which reaches DBGR and follow mode and then clears the wire, clock
// and console, so a test records only its own traffic. The constants name the requests that recur
// in the expected event lists.
class FollowTest : public ChipTest {
protected:
    // DBGR and follow mode, then a clean record.
    void enter_follow()
    {
        ASSERT_TRUE(dbgr_enter());
        ASSERT_TRUE(follow_enter());
        wire->clear();
        clock.clear();
        console.reset();
    }
    // Decodes the whole wire record on each call, so it covers everything since the last clear.
    std::vector<WireEvent> events() const { return decode_wire(wire->accesses()); }
};

sim::FaultPlan never_ack()
{
    sim::FaultPlan plan;
    plan.nack_probability = 1.0;
    return plan;
}

// The ID is read in two requests: this issue write, then READ_ID with the SPI_ID function.
const WireEvent ISSUE_READ_ID = exec(MBX_FN_WRITE, {0xFF, 0xFE, FLASH_IDX_READ_ID, 0x01});
const WireEvent READ_ID = exec(MBX_FN_SPI_ID, {0x00, 0x00});
// ENTER and LEAVE differ only in the two bytes written to FF F8.
const WireEvent ENTER = exec(MBX_FN_WRITE, {0xFF, 0xF8, 0x69, 0xC3});
const WireEvent LEAVE = exec(MBX_FN_WRITE, {0xFF, 0xF8, 0x00, 0x00});
const WireEvent READ_FFFC = exec(MBX_FN_READ, {0xFF, 0xFC});
// Erase progress is polled by reading FF FF.
const WireEvent ERASE_POLL = exec(MBX_FN_READ, {0xFF, 0xFF});

TEST_F(FollowTest, ReadIdPrintsTheBytesAndAcceptsOnlyFfFfFe)
{
    struct Case {
        std::array<uint8_t, 3> id;
        uint8_t result;
        const char* line;
    };
    // Every ID is printed, but only ff ff fe returns SPI_ID_OK.
    for (const Case& c : {Case{{0xFF, 0xFF, 0xFE}, SPI_ID_OK, "SPI ID ff ff fe\n"},
                          Case{{0xFF, 0xFF, 0xFF}, SPI_ID_WRONG, "SPI ID ff ff ff\n"},
                          Case{{0x12, 0x34, 0x56}, SPI_ID_WRONG, "SPI ID 12 34 56\n"}}) {
        sim::FaultPlan plan;
        plan.spi_id = c.id;
        use_chip(plan);
        ASSERT_TRUE(dbgr_enter());
        wire->clear();
        EXPECT_EQ(spi_read_id(), c.result);
        EXPECT_EQ(console.out(), c.line);
        EXPECT_EQ(events(), (std::vector<WireEvent>{ISSUE_READ_ID, READ_ID}));
    }

    use_chip(never_ack());
    EXPECT_EQ(spi_read_id(), SPI_ID_NO_ANSWER);
    EXPECT_EQ(console.out(), "");
    auto ev = events();
    // Each of the ten attempts fails on its issue write, and nothing is printed.
    EXPECT_EQ(ev.size(), 10u); // the issue request of each attempt fails, the read is never sent
    for (const auto& e : ev) EXPECT_EQ(e, ISSUE_READ_ID);
}

TEST_F(FollowTest, EnterRetriesAWrongIdAtOnceAndAMissingAckAfter120ms)
{
    sim::FaultPlan plan;
    plan.spi_id = {0x12, 0x34, 0x56};
    use_chip(plan);
    ASSERT_TRUE(dbgr_enter());
    wire->clear();
    clock.clear();
    EXPECT_FALSE(follow_enter());
    std::vector<WireEvent> expected;
    // A wrong ID makes follow_enter retry at once: ten ENTER, issue and read triples with no
    // pause, and ten ID lines.
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {ENTER, ISSUE_READ_ID, READ_ID});
    EXPECT_EQ(events(), expected);
    EXPECT_TRUE(clock.pauses().empty());
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "SPI ID 12 34 56\n";
    EXPECT_EQ(console.out(), lines);

    use_chip(never_ack());
    EXPECT_FALSE(follow_enter());
    // A missing ACK on ENTER instead costs a 120 ms pause after each of the ten attempts.
    EXPECT_EQ(events(), std::vector<WireEvent>(10, ENTER));
    EXPECT_EQ(clock.pauses(), std::vector<uint32_t>(10, 120));
}

TEST_F(FollowTest, ExitChecksFffcAndPausesOnceAfterTenFailedAttempts)
{
    enter_follow();
    EXPECT_TRUE(follow_exit());
    // Leaving follow mode is the LEAVE write followed by a check read of FF FC.
    EXPECT_EQ(events(), (std::vector<WireEvent>{LEAVE, READ_FFFC}));
    EXPECT_FALSE(chip->in_follow());

    sim::FaultPlan plan;
    plan.fffc_bit0_stuck = true;
    use_chip(plan);
    enter_follow();
    EXPECT_FALSE(follow_exit());
    std::vector<WireEvent> expected;
    // With FF FC bit 0 stuck, all ten LEAVE and read pairs fail, followed by a single 120 ms
    // pause.
    for (int i = 0; i < 10; ++i) expected.insert(expected.end(), {LEAVE, READ_FFFC});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(clock.pauses(), std::vector<uint32_t>{120});
}

TEST_F(FollowTest, WriteEnableAndDisableCheckTheStatusBit)
{
    enter_follow();
    EXPECT_TRUE(spi_write_enable());
    // Write enable issues index 4 and write disable index 5; each then issues index 9 and reads
    // the status at 00 00.
    EXPECT_EQ(events(), (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xFE, 4, 0x01}),
                                                exec(MBX_FN_WRITE, {0xFF, 0xFE, 9, 0x01}),
                                                exec(MBX_FN_READ, {0x00, 0x00})}));
    wire->clear();
    EXPECT_TRUE(spi_write_disable());
    EXPECT_EQ(events(), (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xFE, 5, 0x01}),
                                                exec(MBX_FN_WRITE, {0xFF, 0xFE, 9, 0x01}),
                                                exec(MBX_FN_READ, {0x00, 0x00})}));
    expect_no_violations();

    sim::FaultPlan plan;
    plan.write_enable_stuck_off = true;
    use_chip(plan);
    enter_follow();
    EXPECT_FALSE(spi_write_enable());
    // With the status bit stuck off, the enable fails after its one sequence of three requests.
    EXPECT_EQ(events().size(), 3u); // no attempt of its own beyond the one sequence
}

TEST_F(FollowTest, AddressGoesOffsetFirstThenPage)
{
    enter_follow();
    ASSERT_TRUE(spi_set_address(3, 0));
    ASSERT_TRUE(spi_set_address(0, 80));
    // spi_set_address(page, offset) sends the offset first: (3, 0) gives 00 03 and (0, 80) gives
    // 50 00.
    EXPECT_EQ(events(), (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xFA, 0x00, 0x03}),
                                                exec(MBX_FN_WRITE, {0xFF, 0xFA, 0x50, 0x00})}));
}

TEST_F(FollowTest, SectorEraseSendsAddressArmIssueThenPollsUntilTheBusyBitClears)
{
    sim::FaultPlan plan;
    // Three busy answers and then one that reports done: four polls in all.
    plan.erase_busy_polls = 3;
    use_chip(plan);
    enter_follow();
    ASSERT_TRUE(spi_write_enable());
    // A sector covers pages 8..11, so this byte must read 0xFF after the erase while the byte of
    // page 12 keeps its 0x00.
    chip->flash()[8 * 256 + 5] = 0x00; // inside the sector of pages 8..11
    chip->flash()[12 * 256] = 0x00;    // first byte of the next sector
    wire->clear();
    EXPECT_TRUE(spi_sector_erase(8));
    // The address of page 8, the arming write to FF FF, issue index 6, then the polls.
    EXPECT_EQ(events(), (std::vector<WireEvent>{exec(MBX_FN_WRITE, {0xFF, 0xFA, 0x00, 0x08}),
                                                exec(MBX_FN_WRITE, {0xFF, 0xFF, 0x01}),
                                                exec(MBX_FN_WRITE, {0xFF, 0xFE, 0x06, 0x01}), ERASE_POLL, ERASE_POLL,
                                                ERASE_POLL, ERASE_POLL}));
    EXPECT_EQ(chip->flash()[8 * 256 + 5], 0xFF);
    EXPECT_EQ(chip->flash()[12 * 256], 0x00);
    expect_no_violations();
}

TEST_F(FollowTest, ChipEraseEndsOnAMissingPollAckAndAtThePollBound)
{
    enter_follow();
    ASSERT_TRUE(spi_write_enable());
    chip->flash()[0x1234] = 0x00;
    EXPECT_TRUE(spi_chip_erase());
    EXPECT_EQ(chip->flash()[0x1234], 0xFF);

    // The third execute of the READ function after enter_follow is the first erase poll.
    sim::FaultPlan plan;
    plan.erase_busy_polls = 5;
    use_chip(plan);
    enter_follow();
    ASSERT_TRUE(spi_write_enable());
    const uint32_t reads_so_far = chip->counters().executes_by_function[MBX_FN_READ];
    // Counting from the READ executes so far, which include write enable's status read, the second
    // poll is left unacknowledged, after one busy answer.
    chip->plan().nack.push_back({MBX_FN_READ, reads_so_far + 2});
    wire->clear();
    EXPECT_FALSE(spi_chip_erase());
    auto ev = events();
    ASSERT_EQ(ev.size(), 4u); // arm, issue 7, a poll that answered busy, a poll without ACK
    EXPECT_EQ(ev[3], ERASE_POLL);

    plan = {};
    // An erase that never finishes is polled exactly SPI_ERASE_POLL_LIMIT times and then fails.
    plan.erase_never_finishes = true;
    use_chip(plan);
    enter_follow();
    ASSERT_TRUE(spi_write_enable());
    const uint32_t before = chip->counters().executes_by_function[MBX_FN_READ];
    EXPECT_FALSE(spi_chip_erase());
    EXPECT_EQ(chip->counters().executes_by_function[MBX_FN_READ] - before, SPI_ERASE_POLL_LIMIT);
}

TEST_F(FollowTest, SessionReestablishRunsTheFourStepsAndRetriesThreeTimes)
{
    enter_follow();
    EXPECT_TRUE(session_reestablish());
    // Re-establishing leaves follow mode and ends in DBGR.
    EXPECT_TRUE(chip->in_dbgr());
    EXPECT_FALSE(chip->in_follow());
    expect_no_violations();

    sim::FaultPlan plan;
    plan.dbgr_answer_override = true;
    plan.dbgr_answer = 0x00;
    use_chip(plan);
    EXPECT_FALSE(session_reestablish());
    // Nine ENTER_DBGR commands: three tries of a DBGR entry that itself sends three.
    EXPECT_EQ(wire->writes_to(MBX_PORT_COMMAND), std::vector<uint8_t>(9, MBX_CMD_ENTER_DBGR));
}

} // namespace
