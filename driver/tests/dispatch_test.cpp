// The driver's request table on a fake bus: statuses, byte counts, the bytes
// on the wire and in the buffer, the mailbox waits and their time-outs. Built
// with AddressSanitizer, with every buffer exactly as long as the larger of
// the two lengths, as the kernel allocates it: an access past a length fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/port_dispatch.h"
#include "driver/tests/fake_port_bus.h"

namespace {

constexpr uint8_t kCanary = 0xEE;
constexpr uint16_t kData = 0x62;
constexpr uint16_t kCommand = 0x66;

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

  void SetUp() override { port_driver_reset(&state); }

  // Every request: each port access and stall at DISPATCH_LEVEL, the level
  // back where it was at the end, and no stretch there longer than one wait
  // or holding more than one data byte.
  void TearDown() override {
    EXPECT_EQ(bus.status_reads_without_stall, 0u) << "a status read without its 5 us stall";
    EXPECT_EQ(bus.stalls, bus.status_reads) << "a stall that no status read followed";
    EXPECT_EQ(bus.accesses_not_raised, 0u) << "a port access or stall below DISPATCH_LEVEL";
    EXPECT_EQ(bus.level, FakePortBus::PASSIVE_LEVEL) << "the level left raised";
    EXPECT_EQ(bus.raises, bus.lowers);
    EXPECT_EQ(bus.raises_while_raised, 0u);
    EXPECT_LE(bus.most_stalls_raised, PORT_WAIT_READS) << "more than one wait at DISPATCH_LEVEL";
    EXPECT_LE(bus.most_data_bytes_raised, 1u) << "more than one data byte at DISPATCH_LEVEL";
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
      {"port in 0x6E", IOCTL_PORT_IN, {0x00, 0x6E, 0x00}, {}, 1, {0x5C}, {{'R', 0x6E, 0x5C}}},
      {"port in 0x0162", IOCTL_PORT_IN, {0x01, 0x62, 0x00}, {}, 1, {0x7B}, {{'R', 0x162, 0x7B}}},
      {"port out 0x6E", IOCTL_PORT_OUT, {0x00, 0x6E, 0xAB, 0x00}, {}, 0, {0x00, 0x6E, 0xAB},
       {{'W', 0x6E, 0xAB}}},
      {"mailbox ports", IOCTL_PORT_MBX_PORTS, {0x62, 0x66}, {}, 0, {0x62, 0x66}, {}},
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
    bus = FakePortBus{};
    bus.memory[0x6E] = 0x5C;
    bus.memory[0x162] = 0x7B;
    bus.replies.assign(row.replies.begin(), row.replies.end());
    port_driver_reset(&state);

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

TEST_F(Dispatch, PortOutWritesTheValueToThePortFormedHighByteFirst) {
  send(IOCTL_PORT_OUT, {0x01, 0x62, 0x3C, 0x00}, PORT_REQUEST_BYTES);
  EXPECT_EQ(bus.memory[0x162], 0x3C);
  EXPECT_EQ(bus.memory[0x62], 0x00);
}

TEST_F(Dispatch, BlockInReads256ConsecutivePorts) {
  bus.data_port = 0x8000; // the chip out of the way: only memory in both ranges
  bus.command_port = 0x8004;
  for (size_t port = 0; port < bus.memory.size(); ++port)
    bus.memory[port] = static_cast<uint8_t>(port ^ (port >> 8) ^ 0x5A);
  struct Case {
    uint16_t base;
    uint16_t last;
  };
  for (const Case c : {Case{0x0060, 0x015F}, Case{0xFF80, 0x007F}}) {
    SCOPED_TRACE(c.base);
    bus.events.clear();
    const Result r = send(IOCTL_PORT_IN_BLOCK,
                          {static_cast<uint8_t>(c.base >> 8), static_cast<uint8_t>(c.base)}, 256);
    ASSERT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 256u);
    ASSERT_EQ(bus.events.size(), 256u);
    for (uint16_t i = 0; i < 256; ++i) {
      const auto port = static_cast<uint16_t>(c.base + i); // the bus has 16 address lines
      ASSERT_EQ(bus.events[i], (BusEvent{'R', port, bus.memory[port]}));
      ASSERT_EQ(r.buffer[i], bus.memory[port]) << "byte " << i;
    }
    EXPECT_EQ(bus.events.back().port, c.last);
  }
}

TEST_F(Dispatch, MailboxPortsMoveAndStayMovedUntilTheNextLoad) {
  ASSERT_EQ(send(IOCTL_PORT_MBX_PORTS, {0x70, 0x74}, 1).status, PORT_STATUS_SUCCESS);
  bus.data_port = 0x70;
  bus.command_port = 0x74;
  bus.replies = {0x31, 0x32};

  EXPECT_EQ(send(IOCTL_PORT_MBX_COMMAND, {0x81}, 1).buffer[0], 0x31);
  EXPECT_EQ(send(IOCTL_PORT_MBX_QUERY, {0x00}, 1).buffer[0], 0x32);
  EXPECT_EQ(bus.written(0x74), (std::vector<uint8_t>{0x81, 0x04}));
  EXPECT_EQ(bus.status_reads, 6u);
  EXPECT_TRUE(bus.written(kCommand).empty());

  port_driver_reset(&state);
  EXPECT_EQ(state.data_port, kData);
  EXPECT_EQ(state.command_port, kCommand);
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
    bus = FakePortBus{};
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
    bus = FakePortBus{};
    port_driver_reset(&state);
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
    bus = FakePortBus{};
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
    bus = FakePortBus{};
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

// The interrupt request level is raised for the port work of each byte and
// lowered after it, never for a whole block: a block of 65,536 bytes on a
// slow chip would otherwise hold the processor at DISPATCH_LEVEL for up to
// 65,536 waits of about 100 ms. The longest stretch there is one wait.
TEST_F(Dispatch, BlockRequestsRaiseTheLevelForEachByte) {
  struct Case {
    const char *name;
    uint32_t code;
    uint32_t output_length;
    uint64_t raises; // the leading wait, the command bytes, the data bytes
  };
  const Case cases[] = {
      {"block write", IOCTL_PORT_MBX_WRITE_BLOCK, 1, 1 + 5 + PORT_BLOCK_BYTES},
      {"block read", IOCTL_PORT_MBX_READ_BLOCK, PORT_BLOCK_BYTES, 1 + 2 + PORT_BLOCK_BYTES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bus = FakePortBus{};
    bus.replies.assign(PORT_BLOCK_BYTES, 0x3C);
    const Result r = send(c.code, std::vector<uint8_t>(PORT_REQUEST_BYTES), PORT_REQUEST_BYTES,
                          c.output_length);
    EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(bus.raises, c.raises);
    EXPECT_EQ(bus.lowers, c.raises);
    EXPECT_EQ(bus.most_data_bytes_raised, 1u);
    EXPECT_EQ(bus.accesses_not_raised, 0u);
  }
}

TEST_F(Dispatch, TheLongestStretchAtDispatchLevelIsOneWait) {
  // Every data byte takes the chip almost the whole time allowed: the block
  // goes through, and no stretch at DISPATCH_LEVEL passes one wait.
  for (uint64_t write = 5; write < 5 + 64; ++write)
    bus.ibf_busy_after_write[write] = PORT_WAIT_IN_TIME - 1;
  std::vector<uint8_t> input(PORT_REQUEST_BYTES, 0x00);
  Result r = send(IOCTL_PORT_MBX_WRITE_BLOCK, input, 1);
  EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
  EXPECT_EQ(bus.most_stalls_raised, PORT_WAIT_IN_TIME);

  // A chip that takes nothing: each command byte's wait runs out in its own
  // stretch, and the first data byte ends the block.
  bus = FakePortBus{};
  bus.bytes_taken_limit = 0;
  r = send(IOCTL_PORT_MBX_WRITE_BLOCK, input, 1);
  EXPECT_EQ(r.status, PORT_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bus.most_stalls_raised, PORT_WAIT_READS);
  EXPECT_EQ(bus.raises, 1u + 5u + 1u);
}

TEST_F(Dispatch, EachPortAccessOfTheSimpleRequestsIsRaisedOnItsOwn) {
  struct Case {
    uint32_t code;
    std::vector<uint8_t> input;
    uint64_t raises;
  };
  const Case cases[] = {
      {IOCTL_PORT_IN, {0x00, 0x6E}, 1},
      {IOCTL_PORT_IN_BLOCK, {0x00, 0x60}, 256},
      {IOCTL_PORT_OUT, {0x00, 0x6E, 0xAB}, 1},
      {IOCTL_PORT_MBX_PORTS, {0x62, 0x66}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    bus = FakePortBus{};
    EXPECT_EQ(send(c.code, c.input, PORT_REQUEST_BYTES).status, PORT_STATUS_SUCCESS);
    EXPECT_EQ(bus.raises, c.raises);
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
  };
  const Case cases[] = {
      {IOCTL_PORT_IN, 2, 1},
      {IOCTL_PORT_IN_BLOCK, 2, 256},
      {IOCTL_PORT_OUT, 3, 0},
      {IOCTL_PORT_MBX_PORTS, 2, 0},
      {IOCTL_PORT_MBX_SIGNAL, 1, 0},
      {IOCTL_PORT_MBX_QUERY, 0, 1},
      {IOCTL_PORT_MBX_SEND_D8, 1, 1},
      {IOCTL_PORT_MBX_WRITE_BLOCK, PORT_REQUEST_BYTES, 0},
      {IOCTL_PORT_MBX_READ_BLOCK, 1, PORT_BLOCK_BYTES},
      {IOCTL_PORT_MBX_COMMAND, 1, 1},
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

    bus = FakePortBus{};
    bus.replies.assign(PORT_BLOCK_BYTES, 0xA5);
    const Result r = send(c.code, {0x00, 0x00}, input_length, output_length);
    EXPECT_EQ(r.status, PORT_STATUS_SUCCESS);
    EXPECT_LE(r.bytes, output_length);
    bus = FakePortBus{};
    port_driver_reset(&state); // the mailbox-ports request has just moved them to 0x00
  }
}

} // namespace
