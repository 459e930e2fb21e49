// The simulated chip's ports: the configuration pair, the mailbox handshake
// with its latencies, the protocol violations it records, replies, job
// markers, injected missing ACKs and the counters.
#include <algorithm>
#include <functional>
#include <string>

#include "tests/sim/sim_host.h"
#include "tests/support/fixture.h"

namespace {

using host::Bytes;

// SimMailbox adds status-poll counters and a violation dump to ChipTest; every helper reads go
// through port_read, so they also count in the chip's port_reads.
class SimMailbox : public ChipTest {
protected:
    // Status reads, from now on, that show bit until one does not.
    int status_reads_with(uint8_t bit, int limit = 1000)
    {
        // Counts consecutive status reads that show the bit and stops at the first that does not,
        // or at limit; that last read is consumed but not counted, so IBF latency 4 gives four
        // reads with IBF and a fifth without, returning 4.
        int n = 0;
        while (n < limit && (port_read(MBX_PORT_COMMAND) & bit) != 0) ++n;
        return n;
    }
    int status_reads_without(uint8_t bit, int limit = 1000)
    {
        // The mirror of status_reads_with: counts reads until the bit first appears, which
        // measures how long OBF stays hidden.
        int n = 0;
        while (n < limit && (port_read(MBX_PORT_COMMAND) & bit) == 0) ++n;
        return n;
    }
    std::string violations_text() const
    {
        // One line per recorded violation, so a case expecting exactly one violation compares
        // against its text plus "\n", and zero or extra entries make the strings differ.
        std::string all;
        for (const auto& v : chip->violations()) all += v + "\n";
        return all;
    }
};

// Each case places the chip at one index/data pair and probes both 0x2E/0x2F and 0x4E/0x4F at
// indexes 0x20 and 0x21: only the planned pair gives the two chip_id bytes, high byte first, and
// every other probe reads 0xFF. A chip_id of 0 reads 0x00, unlike the 0xFF of an empty bus.
TEST_F(SimMailbox, ConfigPortPairAnswersOnlyWhereThePlanPutsTheChip)
{
    struct Case {
        uint16_t config_port;
        uint16_t chip_id;
        uint8_t at_2f_20, at_2f_21, at_4f_20, at_4f_21;
    };
    const Case cases[] = {
        {0x2E, 0x5937, 0x59, 0x37, 0xFF, 0xFF},
        {0x4E, 0x5937, 0xFF, 0xFF, 0x59, 0x37},
        {0x0000, 0x5937, 0xFF, 0xFF, 0xFF, 0xFF}, // no chip: an empty bus
        {0x2E, 0x0000, 0x00, 0x00, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        sim::FaultPlan plan;
        plan.config_port = c.config_port;
        plan.chip_id = c.chip_id;
        use_chip(plan);
        // Writes the index to the given port and reads the data port just above it, e.g. 0x2E then
        // 0x2F.
        auto at = [](uint16_t index_port, uint8_t index) {
            port_write(index_port, index);
            return port_read(static_cast<uint16_t>(index_port + 1));
        };
        SCOPED_TRACE(c.config_port);
        EXPECT_EQ(at(0x2E, 0x20), c.at_2f_20);
        EXPECT_EQ(at(0x2E, 0x21), c.at_2f_21);
        EXPECT_EQ(at(0x4E, 0x20), c.at_4f_20);
        EXPECT_EQ(at(0x4E, 0x21), c.at_4f_21);
        // Probing the pair where the chip is not placed is no violation, unlike the read of
        // undecoded port 0x80 among the violation cases.
        expect_no_violations();
    }
}

// For latency L, IBF must be absent before any write and then show for exactly L status reads
// after each host write, command or data alike; latency 0 means no read ever sees it.
TEST_F(SimMailbox, IbfShowsForTheLatencyAfterEachHostWrite)
{
    for (uint32_t latency : {0u, 1u, 4u}) {
        sim::FaultPlan plan;
        plan.ibf_latency_reads = latency;
        use_chip(plan);
        EXPECT_EQ(status_reads_with(MBX_STATUS_IBF), 0) << "no byte written yet";
        port_write(MBX_PORT_COMMAND, MBX_CMD_WRITE_REQUEST);
        EXPECT_EQ(status_reads_with(MBX_STATUS_IBF), static_cast<int>(latency));
        port_write(MBX_PORT_DATA, 0x00);
        // The data byte restarts the count just as the command byte did.
        EXPECT_EQ(status_reads_with(MBX_STATUS_IBF), static_cast<int>(latency));
        expect_no_violations();
    }
}

TEST_F(SimMailbox, ObfShowsAfterTheLatencyAndDropsOnceTheByteIsRead)
{
    for (uint32_t latency : {0u, 1u, 6u}) {
        sim::FaultPlan plan;
        plan.obf_latency_reads = latency;
        use_chip(plan);
        EXPECT_EQ(port_read(MBX_PORT_COMMAND) & MBX_STATUS_OBF, 0);
        port_write(MBX_PORT_COMMAND, MBX_CMD_ENTER_DBGR);
        // OBF stays hidden for exactly L reads after ENTER_DBGR; the data read that follows gets
        // 0xAA and clears OBF.
        EXPECT_EQ(status_reads_without(MBX_STATUS_OBF), static_cast<int>(latency));
        EXPECT_EQ(port_read(MBX_PORT_DATA), 0xAA);
        EXPECT_EQ(port_read(MBX_PORT_COMMAND) & MBX_STATUS_OBF, 0);
        EXPECT_EQ(port_read(MBX_PORT_DATA), 0xAA) << "an empty data port keeps its last byte";
        expect_no_violations();
    }
}

// The host-side routines must poll out both latencies on their own; expect_no_violations shows
// they never wrote while IBF showed and never read data before OBF.
TEST_F(SimMailbox, TheRealTransportKeepsTheProtocolAtAnyLatency)
{
    struct Case {
        uint32_t ibf, obf;
    };
    for (Case c : {Case{0, 0}, Case{3, 0}, Case{0, 5}, Case{2, 9}}) {
        sim::FaultPlan plan;
        plan.ibf_latency_reads = c.ibf;
        plan.obf_latency_reads = c.obf;
        use_chip(plan);
        SCOPED_TRACE(::testing::Message() << "ibf " << c.ibf << " obf " << c.obf);
        EXPECT_EQ(host::enter_dbgr(), 0xAA);
        EXPECT_TRUE(host::write_reg(0xFFE1, {0x08}));
        EXPECT_EQ(host::read_reg(0xFFE1), 0x08);
        EXPECT_EQ(host::read_reg(0xFFC0), 0x59);
        // In DBGR the version function is not carried out, yet the exchange still returns a
        // status, 0x00 rather than ACK.
        EXPECT_EQ(host::exchange(MBX_FN_VERSION, {0xB6}), 0x00) << "a function not carried out still answers";
        expect_no_violations();
    }
}

// Each case starts a fresh chip with the default plan, may edit that chip's plan, then runs one
// host action that must produce exactly one violation with exactly the expected text.
TEST_F(SimMailbox, EachProtocolViolationIsRecorded)
{
    using Step = std::function<void()>;
    struct Case {
        const char* expected;
        Step setup_plan; // may change the plan before the host acts
        Step host_acts;
    };
    auto none = [] {};
    auto in_follow = [] { host::follow_on(); };
    // An 18-byte request, the longest the length rule allows, so only the missing program command
    // is reported; the expected text lists its bytes from the third on and then breaks off.
    const Bytes chunk{0x00, 0x00, 0x4B, 0x58, 0x52, 0x01, 0x02, 0x03, 0x04, 0x05,
                      0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
    const Case cases[] = {
        {"write of 0x00 to port 0x6a while IBF was set", [&] { chip->plan().ibf_latency_reads = 2; },
         [] {
             // With IBF latency 2, the raw data write lands right after the command without a
             // poll, while IBF still shows.
             port_write(MBX_PORT_COMMAND, MBX_CMD_WRITE_REQUEST);
             port_write(MBX_PORT_DATA, 0x00);
         }},
        {"unknown command byte 0x74", none, [] { mbx_send_command(0x74); }},
        {"data byte 0x12 with no command expecting one", none, [] { mbx_send_data(0x12); }},
        {"unknown function code 0x05", none, [] { host::exchange(0x05, {}); }},
        {"request of 19 bytes, longer than 18", none, [] { host::exchange(MBX_FN_WRITE, Bytes(19, 0xFF)); }},
        {"function 0x01 with a malformed request of 3 bytes", none,
         [] { host::exchange(MBX_FN_READ, {0xFF, 0xC0, 0x00}); }},
        {"function 0x02 with a malformed request of 1 bytes", none, [] { host::exchange(MBX_FN_VERSION, {0xB7}); }},
        {"function 0x00 with a malformed request of 3 bytes", none,
         [] { host::exchange(MBX_FN_WRITE, {0x12, 0x34, 0x00}); }},
        {"function 0x00 with a malformed request of 4 bytes", none,
         [] { host::exchange(MBX_FN_WRITE, {0xFF, 0xFF, 0x01, 0x02}); }}, // runs past 0xFFFF
        {"answer byte 0xaa read from 0x6A before OBF was shown", [&] { chip->plan().obf_latency_reads = 3; },
         [] {
             // With OBF latency 3, reading data straight after the command takes the answer before
             // OBF has been shown.
             mbx_send_command(MBX_CMD_ENTER_DBGR);
             port_read(MBX_PORT_DATA);
         }},
        {"command 0x70 while request bytes were still expected", none,
         [] {
             // EXECUTE comes after only two data bytes, while the chip still expects more request
             // bytes.
             mbx_send_command(MBX_CMD_WRITE_REQUEST);
             mbx_send_data(4);
             mbx_send_data(0xFF);
             mbx_send_command(MBX_CMD_EXECUTE);
         }},
        {"flash command 4 outside follow mode", none, [] { host::flash_command(4); }},
        {"program command without write enable", in_follow, [] { host::flash_command(22); }},
        {"program data without a running program command: 4b 58 52 01 ...", in_follow,
         [&] { host::exchange(MBX_FN_WRITE, chunk); }},
        {"flash read without a running read command", in_follow,
         [] { host::exchange(MBX_FN_FLASH_READ, {0x00, 0x00}); }},
        {"empty read request before the first chunk of a read", in_follow,
         [] {
             // A read command is running, but an empty request is refused because the first chunk
             // has not been read yet.
             host::flash_command(19);
             host::exchange(MBX_FN_FLASH_READ, {});
         }},
        {"flash status read without a read-status command", in_follow, [] { host::read_reg(0x0000); }},
        {"SPI_ID without a read-ID command", in_follow, [] { host::exchange(MBX_FN_SPI_ID, {0x00, 0x00}); }},
        {"chip erase without write enable", in_follow,
         [] {
             // 0xFFFF = 0x01 is set but write enable is missing; the next case has write enable
             // without 0xFFFF = 0x01, so each precondition is checked on its own.
             host::write_reg(0xFFFF, {0x01});
             host::flash_command(7);
         }},
        {"sector erase without 0xFFFF = 0x01 ahead of it", in_follow,
         [] {
             host::write_enable();
             host::flash_command(6);
         }},
        {"follow-mode key 0x69 0x00 is neither on nor off", none, [] { host::write_reg(0xFFF8, {0x69, 0x00}); }},
        {"job end marker 0x76 without a job begin marker 0x75", none, [] { mbx_send_command(MBX_CMD_FLASH_END); }},
        {"read of port 0x0080, which the chip does not decode", none, [] { port_read(0x80); }},
    };
    for (const Case& c : cases) {
        // use_chip runs before setup_plan, so chip->plan() edits apply to the new chip.
        use_chip({});
        c.setup_plan();
        c.host_acts();
        EXPECT_EQ(violations_text(), std::string(c.expected) + "\n");
        EXPECT_EQ(chip->counters().violation_count, 1u) << c.expected;
    }
}

TEST_F(SimMailbox, LegalHostBehaviourIsNotFlagged)
{
    // Leaving follow mode when it is off, a drain read of an empty data port,
    // and a job that begins and ends.
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    EXPECT_TRUE(host::follow_off());
    EXPECT_EQ(host::read_reg(0xFFFC), 0x00);
    port_read(MBX_PORT_DATA);
    mbx_send_command(MBX_CMD_FLASH_END);
    expect_no_violations();
    // The begin marker's recorded position comes before the end marker's; a begin sent first, as
    // in CountersMatchTheWire, records 0.
    EXPECT_LT(chip->counters().flash_begin_at, chip->counters().flash_end_at);
}

TEST_F(SimMailbox, StuckIbfJamsTheInputWithoutBlamingTheHost)
{
    sim::FaultPlan plan;
    plan.ibf_stuck = true;
    use_chip(plan);
    // The host gives up each IBF wait at its bound and writes anyway; the
    // chip takes none of it, so no status ever comes back.
    EXPECT_EQ(host::read_reg(0xFFC0), std::nullopt);
    expect_no_violations();
    EXPECT_EQ(chip->counters().executes, 0u);
    // Six is the number of port writes the one read_reg makes here while IBF never clears; the
    // status stays IBF alone, with no OBF.
    EXPECT_EQ(chip->counters().writes_while_ibf_stuck, 6u);
    EXPECT_EQ(port_read(MBX_PORT_COMMAND), MBX_STATUS_IBF);
}

TEST_F(SimMailbox, ObfNeverSetStillLeavesTheByteForAHostThatWaitsItsBound)
{
    sim::FaultPlan plan;
    plan.obf_never_set = true;
    use_chip(plan);
    mbx_send_command(MBX_CMD_ENTER_DBGR);
    // Clearing the wire after the command leaves only the read's own accesses, so the touches show
    // the host polling its full bound before reading anyway.
    wire->clear();
    EXPECT_EQ(mbx_read_data(), 0xAA);
    EXPECT_EQ(wire->touches(MBX_PORT_COMMAND), MBX_OBF_POLL_LIMIT);
    expect_no_violations();
}

TEST_F(SimMailbox, ReplyCountAboveTheCapLeavesSurplusBytesForTheDrainReads)
{
    struct Case {
        uint8_t count_override;
        uint8_t fetched;
        int surplus;
    };
    // The host fetches at most 32 reply bytes: an override of 40 leaves 40 - 32 = 8 surplus bytes
    // and 0xFF leaves 255 - 32 = 223, while a count of 1 fetches the one real byte and leaves
    // none.
    for (Case c : {Case{40, 32, 8}, Case{0xFF, 32, 223}, Case{1, 1, 0}}) {
        sim::FaultPlan plan;
        plan.reply_count_override = c.count_override;
        use_chip(plan);
        host::enter_dbgr();
        ASSERT_EQ(host::exchange(MBX_FN_READ, {0xFF, 0xC0}), MBX_ACK);
        EXPECT_EQ(mbx_read_reply(), c.fetched);
        EXPECT_EQ(mbx_reply_buffer()[0], 0x59) << "the real reply byte comes first";
        int surplus = 0;
        // The 1000 bound keeps a flag that never clears from hanging the test.
        while ((port_read(MBX_PORT_COMMAND) & MBX_STATUS_OBF) != 0 && surplus < 1000) {
            port_read(MBX_PORT_DATA);
            ++surplus;
        }
        EXPECT_EQ(surplus, c.surplus);
        expect_no_violations();
    }

    // The drain reads of the host's next sends take surplus bytes whose OBF
    // was never shown; that is no fault of the host. Its status read then
    // gets a surplus byte instead of ACK.
    sim::FaultPlan plan;
    plan.reply_count_override = 40;
    plan.obf_latency_reads = 3;
    use_chip(plan);
    host::enter_dbgr();
    ASSERT_EQ(host::exchange(MBX_FN_READ, {0xFF, 0xC0}), MBX_ACK);
    // 32 of the 40 bytes are fetched, so 8 stay queued for the next read_reg's drain reads.
    EXPECT_EQ(mbx_read_reply(), 32);
    EXPECT_EQ(host::read_reg(0xFFC0), std::nullopt);
    expect_no_violations();
}

// The read reply command returns the last reply a function produced; a write, and a function not
// carried out, both leave it unchanged.
TEST_F(SimMailbox, ReadReplyRepeatsTheLastFunctionsReply)
{
    host::enter_dbgr();
    ASSERT_EQ(host::read_reg(0xFFC1), 0x37);
    ASSERT_TRUE(host::write_reg(0xFFE1, {0x01})); // a write leaves the reply alone
    EXPECT_EQ(host::fetch_reply(), Bytes{0x37});
    EXPECT_EQ(host::exchange(MBX_FN_VERSION, {0xB6}), 0x00); // not answered in DBGR
    EXPECT_EQ(host::fetch_reply(), Bytes{0x37}) << "a function not carried out leaves it too";
    expect_no_violations();
}

TEST_F(SimMailbox, InjectedMissingAcks)
{
    // Collects the status byte of n read exchanges of register 0xFFC0.
    auto statuses = [](int n) {
        Bytes out;
        for (int i = 0; i < n; ++i) out.push_back(host::exchange(MBX_FN_READ, {0xFF, 0xC0}));
        return out;
    };
    const uint8_t A = MBX_ACK;

    sim::FaultPlan nth;
    // Each entry names a function, which of its exchanges to fail and the status to answer with:
    // the second READ gets 0x55 and the first WRITE gets 0x11.
    nth.nack = {{MBX_FN_READ, 2, 0x55}, {MBX_FN_WRITE, 1, 0x11}};
    use_chip(nth);
    EXPECT_EQ(statuses(3), (Bytes{A, 0x55, A}));
    EXPECT_EQ(host::exchange(MBX_FN_WRITE, {0xFF, 0xE1, 0x05}), 0x11);
    EXPECT_EQ(host::read_reg(0xFFE1), 0x00) << "a write without ACK is not carried out";

    sim::FaultPlan after;
    // The first three exchanges get ACK and every later one gets 0x00, so five exchanges count two
    // nacks.
    after.nack_all_after = 3;
    use_chip(after);
    EXPECT_EQ(statuses(5), (Bytes{A, A, A, 0x00, 0x00}));
    EXPECT_EQ(chip->counters().nacks, 2u);

    sim::FaultPlan always;
    always.nack_probability = 1.0;
    use_chip(always);
    EXPECT_EQ(statuses(3), (Bytes{0x00, 0x00, 0x00}));
    expect_no_violations();
}

TEST_F(SimMailbox, RandomMissingAcksFollowTheSeed)
{
    // 400 read exchanges at probability 0.25 give one character each; the same seed must repeat
    // the pattern, and the bounds 60..140 bracket the expected 400 * 0.25 = 100 misses.
    auto run = [this](uint64_t seed) {
        sim::FaultPlan plan;
        plan.seed = seed;
        plan.nack_probability = 0.25;
        use_chip(plan);
        std::string pattern;
        for (int i = 0; i < 400; ++i) pattern += host::exchange(MBX_FN_READ, {0xFF, 0xC0}) == MBX_ACK ? '.' : 'x';
        return pattern;
    };
    std::string a = run(7);
    EXPECT_EQ(run(7), a);
    EXPECT_NE(run(8), a);
    auto misses = std::count(a.begin(), a.end(), 'x');
    EXPECT_GT(misses, 60);
    EXPECT_LT(misses, 140);
}

TEST_F(SimMailbox, CountersMatchTheWire)
{
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    host::enter_dbgr();
    host::read_reg(0xFFC0);
    host::write_reg(0xFFE1, {0x01});
    host::exchange(MBX_FN_VERSION, {0xB6}); // in DBGR: not answered
    const auto& c = chip->counters();
    size_t reads = 0;
    // The wire log's reads and writes must equal the chip's own counts.
    for (const auto& a : wire->accesses()) reads += a.write ? 0 : 1;
    EXPECT_EQ(c.port_reads, reads);
    EXPECT_EQ(c.port_writes, wire->accesses().size() - reads);
    EXPECT_EQ(c.executes, 3u);
    EXPECT_EQ(c.executes_by_function[MBX_FN_READ], 1u);
    EXPECT_EQ(c.executes_by_function[MBX_FN_WRITE], 1u);
    EXPECT_EQ(c.executes_by_function[MBX_FN_VERSION], 1u);
    EXPECT_EQ(c.version_queries, 0u) << "only answered queries count";
    // With no faults planned, the single nack can only be the version exchange that went
    // unanswered in DBGR.
    EXPECT_EQ(c.nacks, 1u);
    EXPECT_EQ(c.commands[MBX_CMD_EXECUTE], 3u);
    EXPECT_EQ(c.commands[MBX_CMD_WRITE_REQUEST], 3u);
    EXPECT_EQ(c.commands[MBX_CMD_READ_REPLY], 1u);
    EXPECT_EQ(c.commands[MBX_CMD_ENTER_DBGR], 1u);
    EXPECT_EQ(c.flash_begin_at, 0);
    EXPECT_EQ(c.dbgr_entries, 1u);
    expect_no_violations();
}

} // namespace
