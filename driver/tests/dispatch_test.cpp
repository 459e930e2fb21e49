// The driver's request table on a fake bus: statuses, byte counts, the bytes
// on the wire and in the buffer, the mailbox waits and their time-outs, the
// refusal of every port but the chip's six, and the interrupt request level
// around each access. Built with AddressSanitizer, with every buffer exactly
// as long as the larger of the two lengths, as the kernel allocates it: an
// access past a length fails. Built twice, as the x64 and the x86 images
// compile the request table (64-bit and 32-bit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/port_dispatch.h"
#include "driver/tests/fake_port_bus.h"

namespace {

constexpr uint8_t kCanary = 0xEE;
constexpr uint16_t kData = 0x6A;
constexpr uint16_t kCommand = 0x6E;

BusEvent command(uint8_t value) { return {'W', kCommand, value}; }
BusEvent data_in(uint8_t value) { return {'R', kData, value}; }

struct Result {
  uint32_t status;
  uint32_t bytes;
  std::vector<uint8_t> buffer;
};

class Dispatch : public ::testing::Test {
protected:
  FakePortBus bus;
  port_driver_state state{};

  void SetUp() override { load(); }

  void TearDown() override { check_bus(); }

  // Every bus of every test: no port outside the chip's six touched; each
  // port access at DISPATCH_LEVEL in a stretch of its own (one raise per
  // access), the stalls at the request's level, and the level back where it
  // was.
  void check_bus() {
    EXPECT_EQ(bus.foreign_accesses, 0u) << "port " << std::hex << bus.first_foreign_port;
    EXPECT_EQ(bus.status_reads_without_stall, 0u) << "a status read without its 5 us stall";
    EXPECT_EQ(bus.stalls, bus.status_reads) << "a stall that no status read followed";
    EXPECT_EQ(bus.accesses_not_raised, 0u) << "a port access below DISPATCH_LEVEL";
    EXPECT_EQ(bus.level, FakePortBus::PASSIVE_LEVEL) << "the level left raised";
    EXPECT_EQ(bus.raises, bus.lowers);
    EXPECT_EQ(bus.raises_while_raised, 0u);
    EXPECT_LE(bus.most_accesses_raised, 1u) << "more than one port access at DISPATCH_LEVEL";
    EXPECT_EQ(bus.raises, bus.accesses) << "a raise without its port access";
    EXPECT_EQ(bus.stalls_raised, 0u) << "a stall at DISPATCH_LEVEL";
  }

  // A freshly loaded driver whose mailbox requests are pointed at the chip's
  // mailbox, on a fresh bus.
  void load() {
    renew_bus();
    port_driver_reset(&state);
    ASSERT_EQ(send(IOCTL_PORT_MBX_PORTS, {kData, kCommand}, 1).status, PORT_STATUS_SUCCESS);
  }

  // A fresh bus, once the one before has been checked.
  void renew_bus() {
    check_bus();
    bus = FakePortBus{};
  }

  // Sends a request whose buffer holds `input` followed by canary bytes, and
  // is exactly max(input_length, output_length) long.
  Result send(uint32_t code, std::vector<uint8_t> input, uint32_t input_length,
              uint32_t output_length) {
    std::vector<uint8_t> buffer(std::max(input_length, output_length), kCanary);
    std::copy_n(input.begin(), std::min<size_t>(input.size(), buffer.size()), buffer.begin());
    const port_primitives io = bus.primitives();
    uint32_t bytes = 0xDEADBEEF;
    const uint32_t status = port_dispatch(code, buffer.empty() ? nullptr : buffer.data(),
                                          input_length, output_length, &bytes, &io, &state);
    return {status, bytes, buffer};
  }

  Result send(uint32_t code, std::vector<uint8_t> input, uint32_t output_length) {
    const auto length = static_cast<uint32_t>(input.size());
    return send(code, std::move(input), length, output_length);
  }
};

// One row per request code: what goes in, what the chip answers, and what
// comes back and goes over the wire. Every row passes the tool's output
// length of 65,537, so any write past the returned bytes shows as a changed
// canary.
struct TableRow {
  const char *name;
  uint32_t code;
  std::vector<uint8_t> input;
  std::vector<uint8_t> replies; // what the chip's data port hands out, in order
  uint32_t bytes;
  std::vector<uint8_t> output; // the first bytes of the buffer afterwards
  std::vector<BusEvent> traffic;
};

TEST_F(Dispatch, EveryCodeOfTheTable) {
  const std::vector<TableRow> rows = {
      {"port in 0x2F", IOCTL_PORT_IN, {0x00, 0x2F, 0x00}, {}, 1, {0x5C}, {{'R', 0x2F, 0x5C}}},
      {"port in 0x4E", IOCTL_PORT_IN, {0x00, 0x4E, 0x00}, {}, 1, {0x7B}, {{'R', 0x4E, 0x7B}}},
      {"port in 0x6A", IOCTL_PORT_IN, {0x00, 0x6A, 0x00}, {0x31}, 1, {0x31}, {data_in(0x31)}},
      {"port out 0x2E", IOCTL_PORT_OUT, {0x00, 0x2E, 0xAB, 0x00}, {}, 0, {0x00, 0x2E, 0xAB},
       {{'W', 0x2E, 0xAB}}},
      {"port out 0x6E", IOCTL_PORT_OUT, {0x00, 0x6E, 0x20, 0x00}, {}, 0, {0x00, 0x6E, 0x20},
       {command(0x20)}},
      {"mailbox ports", IOCTL_PORT_MBX_PORTS, {0x6A, 0x6E}, {}, 0, {0x6A, 0x6E}, {}},
      {"signal 1", IOCTL_PORT_MBX_SIGNAL, {0x01}, {}, 0, {0x01}, {command(0xDC)}},
      {"signal 2", IOCTL_PORT_MBX_SIGNAL, {0x02}, {}, 0, {0x02}, {command(0x95)}},
      {"signal 3", IOCTL_PORT_MBX_SIGNAL, {0x03}, {}, 0, {0x03}, {}},
      {"query", IOCTL_PORT_MBX_QUERY, {0x00}, {0x42}, 1, {0x42}, {command(0x04), data_in(0x42)}},
      {"send d8", IOCTL_PORT_MBX_SEND_D8, {0x37}, {0x99, 0x10, 0xFA}, 1, {0xFA},
       {data_in(0x99), command(0x01), command(0xD8), command(0x37), command(0x00), command(0x00),
        data_in(0x10), data_in(0xFA)}},
      {"command", IOCTL_PORT_MBX_COMMAND, {0x81}, {0x24}, 1, {0x24},
       {command(0x81), data_in(0x24)}},
  };
  for (const TableRow &row : rows) {
    SCOPED_TRACE(row.name);
    load();
    bus.memory[0x2F] = 0x5C;
    bus.memory[0x4E] = 0x7B;
    bus.replies.assign(row.replies.begin(), row.replies.end());

    const Result r = send(row.code, row.input, PORT_REQUEST_BYTES);

    EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, row.bytes);
    EXPECT_EQ(std::vector<uint8_t>(r.buffer.begin(), r.buffer.begin() + row.output.size()),
              row.output);
    const size_t untouched = std::max<size_t>(row.bytes, row.input.size());
    EXPECT_TRUE(std::all_of(r.buffer.begin() + untouched, r.buffer.end(),
                            [](uint8_t b) { return b == kCanary; }))
        << "bytes written past the reply";
    EXPECT_EQ(bus.events, row.traffic);
  }
}

// Every port number 0x0000..0xFFFF, read and written with the tool's input
// lengths: served for the chip's six ports alone, whatever the high byte.
TEST_F(Dispatch, OnlyTheChipsSixPortsAreServed) {
  bus.data_port = 0x8000; // the chip out of the way: plain memory behind every port
  bus.command_port = 0x8001;
  std::vector<uint16_t> served;
  for (uint32_t port = 0; port <= 0xFFFF; ++port) {
    const auto high = static_cast<uint8_t>(port >> 8);
    const auto low = static_cast<uint8_t>(port);
    const Result out = send(IOCTL_PORT_OUT, {high, low, 0xA5, 0x00}, 1);
    const Result in = send(IOCTL_PORT_IN, {high, low, 0x00}, 1);
    if (out.status == PORT_STATUS_SUCCESS) {
      served.push_back(static_cast<uint16_t>(port));
      EXPECT_EQ(in.status, PORT_STATUS_SUCCESS);
      EXPECT_EQ(in.buffer[0], 0xA5);
      continue;
    }
    ASSERT_EQ(out.status, PORT_STATUS_ACCESS_DENIED) << port;
    ASSERT_EQ(in.status, PORT_STATUS_ACCESS_DENIED) << port;
    ASSERT_EQ(in.bytes, 0u);
    ASSERT_EQ(in.buffer[0], high) << "a refused read answered";
  }
  EXPECT_EQ(served, (std::vector<uint16_t>{0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E}));
  EXPECT_EQ(bus.events.size(), 12u);
}

// What another program would ask for: the PCI configuration address, the
// POST code port, the reset control, the real-time clock block, and the
// chip's ports with a high byte. Each is refused before any port access,
// returns nothing and leaves the buffer as it came; a refused mailbox-ports
// request leaves the mailbox where it was.
TEST_F(Dispatch, RequestsThatWouldReachAnotherPortAreRefusedUntouched) {
  struct Case {
    const char *name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t input_length;
    uint32_t output_length;
    bool mailbox_at_load; // the driver's mailbox ports as loaded, 0x62 and 0x66
  };
  const std::vector<uint8_t> block(PORT_REQUEST_BYTES, 0x00);
  const Case cases[] = {
      {"in 0xCF8", IOCTL_PORT_IN, {0x0C, 0xF8, 0x00}, 3, PORT_REQUEST_BYTES, false},
      {"in 0x80", IOCTL_PORT_IN, {0x00, 0x80, 0x00}, 3, PORT_REQUEST_BYTES, false},
      {"in 0x012E", IOCTL_PORT_IN, {0x01, 0x2E, 0x00}, 3, PORT_REQUEST_BYTES, false},
      {"in 0x6B", IOCTL_PORT_IN, {0x00, 0x6B}, 2, 1, false},
      {"out 0x80", IOCTL_PORT_OUT, {0x00, 0x80, 0x12, 0x00}, 4, PORT_REQUEST_BYTES, false},
      {"out 0xCF9", IOCTL_PORT_OUT, {0x0C, 0xF9, 0x06, 0x00}, 4, PORT_REQUEST_BYTES, false},
      {"out 0xCF8", IOCTL_PORT_OUT, {0x0C, 0xF8, 0x80, 0x00}, 4, PORT_REQUEST_BYTES, false},
      {"out 0x6F2E", IOCTL_PORT_OUT, {0x6F, 0x2E, 0x55}, 3, 1, false},
      {"block from 0x70", IOCTL_PORT_IN_BLOCK, {0x00, 0x70}, 2, PORT_REQUEST_BYTES, false},
      {"block from 0x2E", IOCTL_PORT_IN_BLOCK, {0x00, 0x2E}, 2, 256, false},
      {"block from 0xFFD0", IOCTL_PORT_IN_BLOCK, {0xFF, 0xD0}, 2, 256, false},
      {"mailbox at 0x62, 0x66", IOCTL_PORT_MBX_PORTS, {0x62, 0x66}, 2, 1, false},
      {"mailbox data at 0x70", IOCTL_PORT_MBX_PORTS, {0x70, 0x6E}, 2, 1, false},
      {"mailbox command at 0x64", IOCTL_PORT_MBX_PORTS, {0x6A, 0x64}, 2, 1, false},
      {"signal at load", IOCTL_PORT_MBX_SIGNAL, {0x01}, 1, 1, true},
      {"query at load", IOCTL_PORT_MBX_QUERY, {0x00}, 1, 1, true},
      {"send d8 at load", IOCTL_PORT_MBX_SEND_D8, {0x37}, 1, 1, true},
      {"block write at load", IOCTL_PORT_MBX_WRITE_BLOCK, block, PORT_REQUEST_BYTES, 1, true},
      {"block read at load", IOCTL_PORT_MBX_READ_BLOCK, {0x00}, 1, PORT_REQUEST_BYTES, true},
      {"command at load", IOCTL_PORT_MBX_COMMAND, {0x81}, 1, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    load();
    if (c.mailbox_at_load)
      port_driver_reset(&state);
    const port_driver_state before = state;
    std::vector<uint8_t> expected(std::max(c.input_length, c.output_length), kCanary);
    std::copy_n(c.input.begin(), std::min(c.input.size(), expected.size()), expected.begin());
    bus.replies = {0x42};

    const Result r = send(c.code, c.input, c.input_length, c.output_length);

    EXPECT_EQ(r.status, PORT_STATUS_ACCESS_DENIED);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.buffer, expected);
    EXPECT_EQ(bus.accesses + bus.stalls + bus.raises, 0u) << "a refused request reached the bus";
    EXPECT_EQ(state.data_port, before.data_port);
    EXPECT_EQ(state.command_port, before.command_port);
    EXPECT_EQ(state.last_reply, before.last_reply);
  }
}

// A mailbox request is served when the ports it reaches are: the signal
// reaches the command port alone.
TEST_F(Dispatch, SignalNeedsOnlyItsCommandPortServed) {
  state.data_port = 0x62;
  EXPECT_EQ(send(IOCTL_PORT_MBX_SIGNAL, {0x02}, 1).status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(bus.written(kCommand), (std::vector<uint8_t>{0x95}));
  bus.replies = {0x42};
  EXPECT_EQ(send(IOCTL_PORT_MBX_QUERY, {0x00}, 1).status, PORT_STATUS_ACCESS_DENIED);
}

TEST_F(Dispatch, MailboxPortsMoveAndStayMovedUntilTheNextLoad) {
  ASSERT_EQ(send(IOCTL_PORT_MBX_PORTS, {0x4F, 0x4E}, 1).status, PORT_STATUS_SUCCESS);
  bus.data_port = 0x4F;
  bus.command_port = 0x4E;
  bus.replies = {0x31, 0x32};

  EXPECT_EQ(send(IOCTL_PORT_MBX_COMMAND, {0x81}, 1).buffer[0], 0x31);
  EXPECT_EQ(send(IOCTL_PORT_MBX_QUERY, {0x00}, 1).buffer[0], 0x32);
  EXPECT_EQ(bus.written(0x4E), (std::vector<uint8_t>{0x81, 0x04}));
  EXPECT_EQ(bus.status_reads, 6u);
  EXPECT_TRUE(bus.written(kCommand).empty());

  port_driver_reset(&state);
  EXPECT_EQ(state.data_port, 0x62);
  EXPECT_EQ(state.command_port, 0x66);
}

TEST_F(Dispatch, SendD8ReadsAtMostTenRepliesAndStopsAtFA) {
  struct Case {
    std::deque<uint8_t> replies; // after the stale byte that the drop read takes
    uint8_t answer;
    size_t data_reads; // the drop read included
  };
  const Case cases[] = {
      {{0xFA, 0x01}, 0xFA, 2},
      {{0x01, 0x02, 0x03, 0xFA, 0x05}, 0xFA, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFA}, 10, 11},
  };
  for (const Case &c : cases) {
    load();
    bus.replies = c.replies;
    bus.replies.push_front(0x99);
    const Result r = send(IOCTL_PORT_MBX_SEND_D8, {0x37}, 1);
    EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[0], c.answer);
    EXPECT_EQ(bus.replies_taken, c.data_reads);
  }
}

TEST_F(Dispatch, SendD8ReadsTenTimesWhenTheChipNeverAnswers) {
  bus.idle_data = 0x5E;
  const Result r = send(IOCTL_PORT_MBX_SEND_D8, {0x37}, 1);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS); // time-outs outside the block loops are ignored
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_EQ(r.buffer[0], 0x5E);
  // 6 IBF waits answered at once, 10 OBF waits of 20,001 reads each.
  EXPECT_EQ(bus.status_reads, 6u + 10u * PORT_WAIT_READS);
}

TEST_F(Dispatch, WaitTimesOutAfter20001StalledReads) {
  bus.bytes_taken_limit = 0; // the chip never takes the command
  const Result r = send(IOCTL_PORT_MBX_SIGNAL, {0x01}, 1);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(bus.status_reads, 1u + PORT_WAIT_READS);
  EXPECT_EQ(bus.stalls, 1u + PORT_WAIT_READS);
}

// Last reply 0xBF selects 0xAD as the second command byte of a block write;
// anything else 0x02. Only the chip's answers set the last reply, except that
// IOCTL_PORT_MBX_COMMAND records its own command byte before it answers.
TEST_F(Dispatch, BlockWriteSecondCommandFollowsTheLastReply) {
  struct Case {
    const char *name;
    uint32_t earlier;     // 0: none since load
    uint8_t earlier_b0;
    uint8_t chip_reply;
    uint8_t second_command;
  };
  const Case cases[] = {
      {"fresh load", 0, 0, 0, 0x02},
      {"command answered 0xBF", IOCTL_PORT_MBX_COMMAND, 0x10, 0xBF, 0xAD},
      {"command 0xBF answered 0x00", IOCTL_PORT_MBX_COMMAND, 0xBF, 0x00, 0x02},
      {"query answered 0xBF", IOCTL_PORT_MBX_QUERY, 0x00, 0xBF, 0xAD},
      {"query answered 0xBE", IOCTL_PORT_MBX_QUERY, 0x00, 0xBE, 0x02},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    load();
    if (c.earlier) {
      bus.replies = {c.chip_reply};
      send(c.earlier, {c.earlier_b0}, 1);
    }
    bus.events.clear();
    std::vector<uint8_t> input(PORT_REQUEST_BYTES, 0x00);
    input[0] = 0x05;
    const Result r = send(IOCTL_PORT_MBX_WRITE_BLOCK, input, 1);
    EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(bus.written(kCommand),
              (std::vector<uint8_t>{0x02, c.second_command, 0x05, 0x00, 0x00}));
  }
}

TEST_F(Dispatch, BlockWriteSendsAll65536DataBytesInOrder) {
  std::vector<uint8_t> input(PORT_REQUEST_BYTES);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  const Result r = send(IOCTL_PORT_MBX_WRITE_BLOCK, input, 1);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(bus.written(kData), std::vector<uint8_t>(input.begin() + 1, input.end()));
  EXPECT_EQ(r.buffer, input) << "a block write changed its buffer";
}

// A data byte counts as taken only when IBF clears within the first 20,000
// reads; the block stops at the first byte that is not.
TEST_F(Dispatch, BlockWriteStopsAtTheFirstDataByteNotTakenInTime) {
  struct Case {
    uint64_t busy_reads; // IBF still showing on this many reads after data byte 3
    uint32_t status;
    size_t data_bytes_sent;
  };
  const Case cases[] = {
      {PORT_WAIT_IN_TIME - 1, PORT_STATUS_SUCCESS, PORT_BLOCK_BYTES},
      {PORT_WAIT_IN_TIME, PORT_STATUS_UNSUCCESSFUL, 3},
      {PORT_WAIT_READS, PORT_STATUS_UNSUCCESSFUL, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.busy_reads);
    renew_bus();
    bus.ibf_busy_after_write[5 + 2] = c.busy_reads; // 5 command bytes, then data bytes 1, 2, 3
    const Result r = send(IOCTL_PORT_MBX_WRITE_BLOCK, std::vector<uint8_t>(PORT_REQUEST_BYTES), 1);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(bus.written(kData).size(), c.data_bytes_sent);
  }
}

TEST_F(Dispatch, BlockWriteIgnoresTimeOutsBeforeItsDataBytes) {
  bus.ibf_busy_after_write[1] = PORT_WAIT_READS; // the second command byte is never taken in time
  const Result r = send(IOCTL_PORT_MBX_WRITE_BLOCK, std::vector<uint8_t>(PORT_REQUEST_BYTES), 1);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(bus.written(kData).size(), PORT_BLOCK_BYTES);
}

TEST_F(Dispatch, BlockReadFillsTheBufferWith65536Replies) {
  for (uint32_t i = 0; i < PORT_BLOCK_BYTES; ++i)
    bus.replies.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  const std::vector<uint8_t> expected(bus.replies.begin(), bus.replies.end());
  const Result r = send(IOCTL_PORT_MBX_READ_BLOCK, {0x09}, 1, PORT_BLOCK_BYTES);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes, PORT_BLOCK_BYTES);
  EXPECT_EQ(r.buffer, expected);
  EXPECT_EQ(bus.written(kCommand), (std::vector<uint8_t>{0x03, 0x09}));
}

TEST_F(Dispatch, BlockReadStopsAtTheFirstByteNotOfferedInTime) {
  struct Case {
    uint64_t late_reads; // OBF hidden on this many reads before reply 3
    uint32_t status;
    uint32_t bytes;
    uint64_t replies_taken;
  };
  const Case cases[] = {
      {PORT_WAIT_IN_TIME - 1, PORT_STATUS_SUCCESS, PORT_BLOCK_BYTES, PORT_BLOCK_BYTES},
      {PORT_WAIT_IN_TIME, PORT_STATUS_UNSUCCESSFUL, 0, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.late_reads);
    renew_bus();
    bus.replies.assign(PORT_BLOCK_BYTES, 0x6B);
    bus.obf_late_for_reply[3] = c.late_reads;
    const Result r = send(IOCTL_PORT_MBX_READ_BLOCK, {0x00}, 1, PORT_REQUEST_BYTES);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(bus.replies_taken, c.replies_taken);
  }
}

TEST_F(Dispatch, BlockReadOfASilentChipFailsAfterOneWait) {
  const Result r = send(IOCTL_PORT_MBX_READ_BLOCK, {0x00}, 1, PORT_REQUEST_BYTES);
  EXPECT_EQ(r.status, PORT_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(bus.status_reads, 3u + PORT_WAIT_READS);
  EXPECT_EQ(r.buffer[1], kCanary);
}

// The interrupt request level is raised around each port access alone and
// lowered right after it; the stalls of a wait run at the request's own
// level. So a slow or silent chip never keeps a processor at DISPATCH_LEVEL
// for longer than one port access, however long the wait or the block (the
// fixture checks every request of every test for that; here the longest).
TEST_F(Dispatch, LongRequestsRaiseTheLevelForEachPortAccessAlone) {
  struct Case {
    const char *name;
    uint32_t code;
    uint32_t status;
    void (*chip)(FakePortBus &);
  };
  const Case cases[] = {
      {"block write, each data byte taken just in time", IOCTL_PORT_MBX_WRITE_BLOCK,
       PORT_STATUS_SUCCESS,
       [](FakePortBus &b) {
         for (uint64_t write = 5; write < 5 + 16; ++write)
           b.ibf_busy_after_write[write] = PORT_WAIT_IN_TIME - 1;
       }},
      {"block write, nothing taken", IOCTL_PORT_MBX_WRITE_BLOCK, PORT_STATUS_UNSUCCESSFUL,
       [](FakePortBus &b) { b.bytes_taken_limit = 0; }},
      {"block read", IOCTL_PORT_MBX_READ_BLOCK, PORT_STATUS_SUCCESS,
       [](FakePortBus &b) { b.replies.assign(PORT_BLOCK_BYTES, 0x3C); }},
      {"send d8, no answer", IOCTL_PORT_MBX_SEND_D8, PORT_STATUS_SUCCESS, [](FakePortBus &) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    renew_bus();
    c.chip(bus);
    const Result r = send(c.code, std::vector<uint8_t>(PORT_REQUEST_BYTES), PORT_REQUEST_BYTES,
                          PORT_REQUEST_BYTES);
    EXPECT_EQ(r.status, c.status);
    EXPECT_GT(bus.stalls, PORT_WAIT_READS) << "the case should hold a whole wait";
    EXPECT_EQ(bus.most_accesses_raised, 1u);
    EXPECT_EQ(bus.raises, bus.accesses);
    EXPECT_EQ(bus.stalls_raised, 0u);
  }
}

TEST_F(Dispatch, ZeroLengthIsRefusedBeforeTheCodeIsLookedAt) {
  struct Case {
    uint32_t code;
    uint32_t input_length;
    uint32_t output_length;
  };
  const Case cases[] = {
      {IOCTL_PORT_IN, 0, PORT_REQUEST_BYTES}, {IOCTL_PORT_OUT, 4, 0},
      {IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 0}, {IOCTL_PORT_MBX_QUERY, 0, 1},
      {IOCTL_PORT_IN, 0, 0}, {0x9C402028u, 0, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const Result r = send(c.code, {0x00, 0x6E, 0xAB, 0x00}, c.input_length, c.output_length);
    EXPECT_EQ(r.status, PORT_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.bytes, 0u);
  }
  EXPECT_TRUE(bus.events.empty());
  EXPECT_EQ(bus.status_reads, 0u);
}

TEST_F(Dispatch, UnknownCodesAreRefusedWhateverTheBuffer) {
  const uint32_t codes[] = {0x9C401FFCu, 0x9C402028u, 0x9C402002u, 0x9C402001u, 0x9C412000u,
                            0x9C406000u, 0x00002000u, 0x00000000u, 0xFFFFFFFFu};
  for (const uint32_t code : codes) {
    for (const uint32_t length : {1u, PORT_REQUEST_BYTES}) {
      SCOPED_TRACE(code);
      const Result r = send(code, {0x00, 0x6E, 0xAB}, length, length);
      EXPECT_EQ(r.status, PORT_STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_EQ(r.buffer[0], 0x00);
    }
  }
  EXPECT_TRUE(bus.events.empty());
}

// The bytes each code reads from the input and writes to the output. One
// byte less on either side is refused untouched; exactly enough is served,
// and AddressSanitizer holds the request to those lengths.
TEST_F(Dispatch, ShortBuffersAreRefusedAndExactOnesAreServedInBounds) {
  struct Case {
    uint32_t code;
    uint32_t reads;
    uint32_t writes;
    std::vector<uint8_t> input; // served ports where the request names any
    uint32_t status;            // at exactly the lengths it needs
  };
  const Case cases[] = {
      {IOCTL_PORT_IN, 2, 1, {0x00, 0x2E}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_IN_BLOCK, 2, 256, {0x00, 0x2E}, PORT_STATUS_ACCESS_DENIED},
      {IOCTL_PORT_OUT, 3, 0, {0x00, 0x2E, 0x01}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_PORTS, 2, 0, {kData, kCommand}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_SIGNAL, 1, 0, {0x00}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_QUERY, 0, 1, {}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_SEND_D8, 1, 1, {0x00}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 0, {0x00}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_READ_BLOCK, 1, PORT_BLOCK_BYTES, {0x00}, PORT_STATUS_SUCCESS},
      {IOCTL_PORT_MBX_COMMAND, 1, 1, {0x00}, PORT_STATUS_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const uint32_t input_length = std::max(c.reads, 1u);
    const uint32_t output_length = std::max(c.writes, 1u);
    if (c.reads > 1) {
      const Result r = send(c.code, {}, c.reads - 1, output_length);
      EXPECT_EQ(r.status, PORT_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_TRUE(std::all_of(r.buffer.begin(), r.buffer.end(),
                              [](uint8_t b) { return b == kCanary; }));
    }
    if (c.writes > 1) {
      const Result r = send(c.code, {}, input_length, c.writes - 1);
      EXPECT_EQ(r.status, PORT_STATUS_BUFFER_TOO_SMALL);
      EXPECT_TRUE(std::all_of(r.buffer.begin(), r.buffer.end(),
                              [](uint8_t b) { return b == kCanary; }));
    }
    EXPECT_TRUE(bus.events.empty() && bus.status_reads == 0) << "a refused request touched a port";

    renew_bus();
    bus.replies.assign(PORT_BLOCK_BYTES, 0xA5);
    const Result r = send(c.code, c.input, input_length, output_length);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LE(r.bytes, output_length);
    renew_bus();
  }
}

} // namespace
