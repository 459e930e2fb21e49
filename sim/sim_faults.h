// The simulated chip's fault plan as text, the way the simulator program
// takes it from its environment (FLASH5937_SIM_FAULTS): entries separated by
// commas, each at most once, in any order:
//
//   nack=P           each exchange loses its ACK with chance P: a number from
//                    0 to 1, or a percentage from 0 % to 100 % ("10%")
//   seed=N           seeds the draws of nack and latency (default 1)
//   latency=MIN-MAX  each handshake (a byte the host writes, a byte the chip
//                    queues) takes MIN to MAX extra status reads, drawn anew
//                    each time; latency=N takes exactly N; at most 1,000,000
//   die=N            after its first N exchanges (N from 1) the chip answers
//                    no function any more
//
// Numbers are plain decimals: no sign, no spaces, no exponent.
#pragma once
#include <string>

#include "sim/sim_chip.h"

namespace sim {

constexpr uint32_t MAX_FAULT_LATENCY = 1000000;

// Sets the entries of text in plan (the rest of plan stays). False, with
// problem naming the entry and what is wrong, when an entry is malformed,
// unknown or given twice; plan may then be changed in part.
bool parse_fault_plan(const std::string& text, FaultPlan& plan, std::string& problem);

// The faults that plan injects, in words, for the program's messages.
std::string describe_fault_plan(const FaultPlan& plan);

} // namespace sim
