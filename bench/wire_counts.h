// The port accesses that the mailbox protocol's pieces cost when every wait
// is met by its first status read: what a host that adds nothing to the
// protocol makes, for the benchmarks to compare their counts with.
#pragma once
#include <cstdint>

// Port accesses of the protocol's pieces when every wait is met by its
// first status read.
namespace wire {
constexpr uint64_t SEND = 4;      // IBF wait, drain read of 0x6A, the byte, IBF wait
constexpr uint64_t RECEIVE = 2;   // OBF wait, read of 0x6A
constexpr uint64_t request(uint64_t length) { return SEND * (2 + length); } // 0x71, length, bytes
constexpr uint64_t EXECUTE = 2 * SEND + RECEIVE;                           // 0x70, function, status
constexpr uint64_t reply(uint64_t count) { return SEND + RECEIVE * (1 + count); } // 0x72, count, bytes
constexpr uint64_t exchange(uint64_t length) { return request(length) + EXECUTE; }
constexpr uint64_t read_exchange(uint64_t length, uint64_t count) { return exchange(length) + reply(count); }
} // namespace wire
