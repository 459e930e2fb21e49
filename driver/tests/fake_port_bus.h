// A fake I/O bus for the driver's request table: every port is a byte of
// memory, except the two mailbox ports (the chip's, 0x6A and 0x6E) where a
// small chip answers. The chip
// takes each byte written to either mailbox port (IBF shows for a while, or
// for ever once it stops taking bytes) and hands out queued reply bytes
// through the data port (OBF shows while one waits). The bus records the
// traffic that a chip or a logic analyser would see, every access to a port
// that is not one of the chip's six, and the interrupt request level at which
// the driver did it: how often it was raised, what ran at the raised level,
// and the most port accesses within one stretch there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <vector>

#include "driver/port_dispatch.h"

struct BusEvent {
  char kind; // 'W' write, 'R' read; status reads of the command port are only counted
  uint16_t port;
  uint8_t value;
  bool operator==(const BusEvent &) const = default;
};

struct FakePortBus {
  // Plain memory behind every port the chip does not answer on.
  std::vector<uint8_t> memory = std::vector<uint8_t>(0x10000, 0x00);

  // The chip's ports: two configuration pairs and the mailbox. The list is
  // the bus's own, so that a driver that serves a wrong set shows here.
  static constexpr uint16_t kChipPorts[] = {0x2E, 0x2F, 0x4E, 0x4F, 0x6A, 0x6E};
  static bool chip_port(uint16_t port) {
    return std::find(std::begin(kChipPorts), std::end(kChipPorts), port) != std::end(kChipPorts);
  }

  // Where the chip's mailbox answers.
  uint16_t data_port = 0x6A;
  uint16_t command_port = 0x6E;

  // Reply bytes, handed out in order through the data port.
  std::deque<uint8_t> replies;
  // What the data port reads when no reply waits.
  uint8_t idle_data = 0x00;
  // Status reads during which IBF still shows after the n-th byte written
  // (counted from 0 over both mailbox ports); absent: none.
  std::map<uint64_t, uint64_t> ibf_busy_after_write;
  // The chip takes this many bytes, then IBF stays set for good.
  uint64_t bytes_taken_limit = UINT64_MAX;
  // Status reads before OBF shows for the n-th reply (counted from 0).
  std::map<uint64_t, uint64_t> obf_late_for_reply;

  // What was seen.
  std::vector<BusEvent> events;
  uint64_t accesses = 0; // every port read and write, status reads included
  // Reads and writes of ports outside the chip's six, and the first of them.
  uint64_t foreign_accesses = 0;
  uint16_t first_foreign_port = 0;
  uint64_t status_reads = 0;
  uint64_t stalls = 0;
  uint64_t status_reads_without_stall = 0;
  uint64_t writes_to_chip = 0;
  uint64_t replies_taken = 0;

  // The interrupt request level: 0 as a request comes, DISPATCH_LEVEL (2)
  // while raised.
  static constexpr uint8_t PASSIVE_LEVEL = 0;
  static constexpr uint8_t DISPATCH_LEVEL = 2;
  uint8_t level = PASSIVE_LEVEL;
  uint64_t raises = 0;
  uint64_t lowers = 0;
  uint64_t raises_while_raised = 0;
  // Port accesses made at the request's own level.
  uint64_t accesses_not_raised = 0;
  // The most port accesses within one stretch at DISPATCH_LEVEL, and the
  // stalls made there.
  uint64_t most_accesses_raised = 0;
  uint64_t stalls_raised = 0;

  port_primitives primitives() { return {read_port, write_port, stall_5us, raise_irql, lower_irql, this}; }

  // Data bytes the host wrote to the chip, in order.
  std::vector<uint8_t> written(uint16_t port) const {
    std::vector<uint8_t> bytes;
    for (const BusEvent &e : events)
      if (e.kind == 'W' && e.port == port)
        bytes.push_back(e.value);
    return bytes;
  }

private:
  bool stalled_ = false;
  uint64_t accesses_in_stretch_ = 0;

  void note_access(uint16_t port) {
    ++accesses;
    if (!chip_port(port) && foreign_accesses++ == 0)
      first_foreign_port = port;
    if (level != DISPATCH_LEVEL)
      ++accesses_not_raised;
    else
      most_accesses_raised = std::max(most_accesses_raised, ++accesses_in_stretch_);
  }
  uint64_t ibf_busy_left_ = 0;
  uint64_t obf_wait_left_ = 0;
  bool obf_wait_armed_ = false;

  uint8_t status() {
    ++status_reads;
    if (!stalled_)
      ++status_reads_without_stall;
    stalled_ = false;
    uint8_t value = 0;
    if (writes_to_chip > bytes_taken_limit)
      value |= PORT_MBX_IBF;
    else if (ibf_busy_left_ > 0) {
      --ibf_busy_left_;
      value |= PORT_MBX_IBF;
    }
    if (!replies.empty()) {
      if (!obf_wait_armed_) {
        auto late = obf_late_for_reply.find(replies_taken);
        obf_wait_left_ = late == obf_late_for_reply.end() ? 0 : late->second;
        obf_wait_armed_ = true;
      }
      if (obf_wait_left_ > 0)
        --obf_wait_left_;
      else
        value |= PORT_MBX_OBF;
    }
    return value;
  }

  uint8_t data() {
    if (replies.empty())
      return idle_data;
    const uint8_t value = replies.front();
    replies.pop_front();
    ++replies_taken;
    obf_wait_armed_ = false;
    return value;
  }

  void take(uint8_t) {
    auto busy = ibf_busy_after_write.find(writes_to_chip);
    ibf_busy_left_ = busy == ibf_busy_after_write.end() ? 0 : busy->second;
    ++writes_to_chip;
  }

  static uint8_t read_port(void *context, uint16_t port) {
    auto &bus = *static_cast<FakePortBus *>(context);
    bus.note_access(port);
    if (port == bus.command_port)
      return bus.status();
    const uint8_t value = port == bus.data_port ? bus.data() : bus.memory[port];
    bus.events.push_back({'R', port, value});
    return value;
  }

  static void write_port(void *context, uint16_t port, uint8_t value) {
    auto &bus = *static_cast<FakePortBus *>(context);
    bus.note_access(port);
    bus.events.push_back({'W', port, value});
    if (port == bus.command_port || port == bus.data_port)
      bus.take(value);
    else
      bus.memory[port] = value;
  }

  static void stall_5us(void *context) {
    auto &bus = *static_cast<FakePortBus *>(context);
    ++bus.stalls;
    bus.stalled_ = true;
    if (bus.level == DISPATCH_LEVEL)
      ++bus.stalls_raised;
  }

  static uint8_t raise_irql(void *context) {
    auto &bus = *static_cast<FakePortBus *>(context);
    const uint8_t previous = bus.level;
    ++bus.raises;
    if (previous == DISPATCH_LEVEL)
      ++bus.raises_while_raised;
    bus.level = DISPATCH_LEVEL;
    bus.accesses_in_stretch_ = 0;
    return previous;
  }

  static void lower_irql(void *context, uint8_t previous) {
    auto &bus = *static_cast<FakePortBus *>(context);
    ++bus.lowers;
    bus.level = previous;
  }
};
