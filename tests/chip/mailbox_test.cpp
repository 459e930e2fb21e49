// The mailbox transport on the wire: every access of an exchange in order,
// the staging of requests, the reply cap, and the bounded waits.
#include <gtest/gtest.h>

#include <deque>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "tests/support/fixture.h"

namespace {

struct Row {
    uint16_t port;
    bool write;
};

constexpr uint16_t C = MBX_PORT_COMMAND;
constexpr uint16_t D = MBX_PORT_DATA;

TEST_F(ChipTest, RegisterReadIsTheThirtyTwoAccessExchangeThenTwoPerReplyByte)
{
    uint8_t value = 0;
    ASSERT_TRUE(reg_read(0xFFC3, value));

    // Rows 1..32: stage [hi, lo], execute MBX_FN_READ, fetch the count.
    const Row rows[32] = {
        {C, false}, {D, false}, {C, true}, {C, false},  // send command 0x71
        {C, false}, {D, false}, {D, true}, {C, false},  // send length 2
        {C, false}, {D, false}, {D, true}, {C, false},  // send address high
        {C, false}, {D, false}, {D, true}, {C, false},  // send address low
        {C, false}, {D, false}, {C, true}, {C, false},  // send command 0x70
        {C, false}, {D, false}, {D, true}, {C, false},  // send function 0x01
        {C, false}, {D, false},                         // status byte
        {C, false}, {D, false}, {C, true}, {C, false},  // send command 0x72
        {C, false}, {D, false},                         // count
    };
    const auto& wire_log = wire->accesses();
    ASSERT_GE(wire_log.size(), 32u);
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(wire_log[i].port, rows[i].port) << "row " << i + 1;
        EXPECT_EQ(wire_log[i].write, rows[i].write) << "row " << i + 1;
    }
    // Every IBF wait is met by its first read, every OBF wait likewise.
    for (size_t row : {1u, 4u, 5u, 8u, 9u, 12u, 13u, 16u, 17u, 20u, 21u, 24u, 27u, 30u})
        EXPECT_EQ(wire_log[row - 1].value & MBX_STATUS_IBF, 0) << "row " << row;
    for (size_t row : {25u, 31u}) EXPECT_NE(wire_log[row - 1].value & MBX_STATUS_OBF, 0) << "row " << row;
    // The bytes written.
    EXPECT_EQ(wire_log[2].value, MBX_CMD_WRITE_REQUEST);
    EXPECT_EQ(wire_log[6].value, 2);
    EXPECT_EQ(wire_log[10].value, 0xFF);
    EXPECT_EQ(wire_log[14].value, 0xC3);
    EXPECT_EQ(wire_log[18].value, MBX_CMD_EXECUTE);
    EXPECT_EQ(wire_log[22].value, MBX_FN_READ);
    EXPECT_EQ(wire_log[25].value, MBX_ACK);
    EXPECT_EQ(wire_log[28].value, MBX_CMD_READ_REPLY);

    // Rows 33 and 34 once per reply byte, nothing after them.
    const uint8_t count = wire_log[31].value;
    const size_t fetched = count < MBX_REPLY_SIZE ? count : MBX_REPLY_SIZE;
    ASSERT_EQ(wire_log.size(), 32 + 2 * fetched);
    for (size_t i = 0; i < fetched; ++i) {
        const auto& status = wire_log[32 + 2 * i];
        const auto& data = wire_log[33 + 2 * i];
        EXPECT_EQ(status.port, C);
        EXPECT_FALSE(status.write);
        EXPECT_NE(status.value & MBX_STATUS_OBF, 0);
        EXPECT_EQ(data.port, D);
        EXPECT_FALSE(data.write);
    }
    EXPECT_EQ(value, wire_log[33].value);
    expect_no_violations();
}

TEST_F(ChipTest, EveryHostWriteFollowsADrainReadAndOnlyCommandsGoToTheCommandPort)
{
    uint8_t* request = mbx_request_buffer();
    for (uint8_t i = 0; i < 18; ++i) request[i] = static_cast<uint8_t>(0xA0 + i);

    struct Case {
        uint8_t length;
    };
    for (Case c : {Case{0}, Case{18}}) {
        wire->clear();
        mbx_write_request(request, c.length);
        std::vector<uint8_t> expected_data = {c.length};
        for (uint8_t i = 0; i < c.length; ++i) expected_data.push_back(request[i]);
        EXPECT_EQ(wire->writes_to(C), std::vector<uint8_t>{MBX_CMD_WRITE_REQUEST}) << "length " << int(c.length);
        EXPECT_EQ(wire->writes_to(D), expected_data) << "length " << int(c.length);
        const auto& log = wire->accesses();
        for (size_t i = 0; i < log.size(); ++i) {
            if (!log[i].write) continue;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(log[i - 1].port, D) << "write " << i << " without its drain read";
            EXPECT_FALSE(log[i - 1].write);
        }
    }
}

// A peer that answers with the bytes it is given, for reply counts the chip
// itself never sends. OBF shows while a byte waits; IBF never shows.
class ScriptedPeer final : public PortIo {
public:
    std::deque<uint8_t> answers;
    uint8_t empty_data = 0x00;
    size_t status_reads = 0;
    size_t data_reads = 0;

    uint8_t port_read(uint16_t port) override
    {
        if (port == MBX_PORT_COMMAND) {
            ++status_reads;
            return answers.empty() ? 0x00 : MBX_STATUS_OBF;
        }
        ++data_reads;
        if (answers.empty()) return empty_data;
        uint8_t byte = answers.front();
        answers.pop_front();
        return byte;
    }
    void port_write(uint16_t, uint8_t) override {}
};

TEST(MailboxReply, CountIsCappedAtThirtyTwoAndShortRepliesKeepOlderBytes)
{
    ScriptedPeer peer;
    port_set_backend(&peer);

    // An earlier reply leaves 0x40..0x5F in the buffer. Each script begins
    // with the byte that the drain read before the command takes.
    peer.answers.push_back(0x00);
    peer.answers.push_back(32);
    for (uint8_t i = 0; i < 32; ++i) peer.answers.push_back(static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(mbx_read_reply(), 32);

    struct Case {
        uint8_t count;
        uint8_t expected;
    };
    for (Case c : {Case{0, 0}, Case{32, 32}, Case{33, 32}, Case{0xFF, 32}}) {
        peer.answers.clear();
        peer.answers.push_back(0x00);
        peer.answers.push_back(c.count);
        for (int i = 0; i < c.count; ++i) peer.answers.push_back(static_cast<uint8_t>(0x80 + i));
        const size_t reads_before = peer.data_reads;
        EXPECT_EQ(mbx_read_reply(), c.expected) << "count " << int(c.count);
        // Drain read + count + one read per stored byte.
        EXPECT_EQ(peer.data_reads - reads_before, 2u + c.expected) << "count " << int(c.count);
        for (size_t i = 0; i < MBX_REPLY_SIZE; ++i) {
            uint8_t want = i < c.expected ? static_cast<uint8_t>(0x80 + i) : static_cast<uint8_t>(0x40 + i);
            EXPECT_EQ(mbx_reply_buffer()[i], want) << "count " << int(c.count) << " byte " << i;
        }
    }
    port_set_backend(nullptr);
}

TEST(MailboxWaits, ExecuteWithoutObfMakesFiftyThousandStatusReadsThenReadsTheDataPort)
{
    ScriptedPeer peer;
    peer.empty_data = 0x5A;
    port_set_backend(&peer);
    EXPECT_EQ(mbx_execute(MBX_FN_READ), 0x5A);
    // Two sends of two IBF reads each, then the OBF wait.
    EXPECT_EQ(peer.status_reads, 4u + MBX_OBF_POLL_LIMIT);
    port_set_backend(nullptr);
}

// A bus with nothing on it: every port reads 0xFF, so IBF never clears.
class FloatingBus final : public PortIo {
public:
    size_t reads = 0;
    size_t writes = 0;
    uint8_t port_read(uint16_t) override
    {
        ++reads;
        return 0xFF;
    }
    void port_write(uint16_t, uint8_t) override { ++writes; }
};

TEST(MailboxWaits, IbfThatNeverClearsEndsEachWaitAtItsBoundAndTheOperationFails)
{
    mbx_reset_health();
    FloatingBus bus;
    port_set_backend(&bus);
    mbx_send_command(MBX_CMD_FLASH_BEGIN);
    EXPECT_EQ(bus.reads, 2 * static_cast<size_t>(MBX_IBF_POLL_LIMIT) + 1); // two waits and the drain read
    EXPECT_EQ(bus.writes, 1u);

    // The status read on the data port is 0xFF, never ACK: the read fails.
    uint8_t value = 0x33;
    EXPECT_FALSE(reg_read(0xFFC0, value));
    EXPECT_EQ(value, 0x33);
    port_set_backend(nullptr);
    mbx_reset_health();
}

// 64 waits in a row at their bound: the chip is gone, and the transport stops
// touching the ports, so that every later operation fails at once.
TEST(MailboxWaits, SixtyFourWaitsInARowAtTheirBoundSilenceTheTransport)
{
    mbx_reset_health();
    FloatingBus bus;
    port_set_backend(&bus);
    for (uint32_t send = 0; send < MBX_SILENT_WAIT_LIMIT / 2 - 1; ++send) mbx_send_command(MBX_CMD_FLASH_BEGIN);
    EXPECT_FALSE(mbx_chip_silent());
    mbx_send_command(MBX_CMD_FLASH_BEGIN); // waits 63 and 64
    EXPECT_TRUE(mbx_chip_silent());

    const size_t reads = bus.reads;
    const size_t writes = bus.writes;
    EXPECT_NE(mbx_execute(MBX_FN_READ), MBX_ACK);
    uint8_t value = 0;
    EXPECT_FALSE(reg_read(0xFFC0, value));
    EXPECT_EQ(bus.reads, reads);
    EXPECT_EQ(bus.writes, writes);
    port_set_backend(nullptr);
    mbx_reset_health();
}

// A wait that ends as it should breaks the run: an OBF wait that sees a byte
// starts the count of OBF waits at their bound again.
TEST(MailboxWaits, AByteFromTheChipBreaksTheRunOfWaitsAtTheirBound)
{
    mbx_reset_health();
    ScriptedPeer peer;
    port_set_backend(&peer);
    for (uint32_t i = 0; i < MBX_SILENT_WAIT_LIMIT - 1; ++i) (void)mbx_execute(MBX_FN_READ);
    EXPECT_EQ(mbx_unacknowledged_in_row(), MBX_SILENT_WAIT_LIMIT - 1);
    // The two drain reads take the first two bytes; the status shows with OBF.
    peer.answers = {0x00, 0x00, MBX_ACK};
    EXPECT_EQ(mbx_execute(MBX_FN_READ), MBX_ACK);
    EXPECT_EQ(mbx_unacknowledged_in_row(), 0u);
    EXPECT_EQ(mbx_unacknowledged_total(), MBX_SILENT_WAIT_LIMIT - 1);
    for (uint32_t i = 0; i < MBX_SILENT_WAIT_LIMIT - 1; ++i) (void)mbx_execute(MBX_FN_READ);
    EXPECT_FALSE(mbx_chip_silent());
    (void)mbx_execute(MBX_FN_READ);
    EXPECT_TRUE(mbx_chip_silent());
    port_set_backend(nullptr);
    mbx_reset_health();
}

TEST(MailboxWaits, NoDeviceReadsAsIdleMailboxAndEveryStatusIsNotAck)
{
    port_set_backend(nullptr);
    EXPECT_EQ(port_read(MBX_PORT_COMMAND), 0x00);
    EXPECT_NE(mbx_execute(MBX_FN_READ), MBX_ACK);
}

} // namespace
