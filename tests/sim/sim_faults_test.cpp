// The fault plan as the simulator program takes it from its environment:
// what each entry sets, what is refused and why, and the description the
// program prints.
#include <gtest/gtest.h>

#include "sim/sim_faults.h"

namespace {

// One parse that must succeed: the entry text, then what it must leave in the plan. latency_min
// and latency_max are the bounds expected for both the IBF and the OBF latency, die is the
// expected nack_all_after, and described is the exact text describe_fault_plan must return. Cases
// that give no seed expect seed 1.
struct Good {
    const char* text;
    double nack;
    uint64_t seed;
    uint32_t latency_min, latency_max, die;
    const char* described;
};

TEST(SimFaults, EachEntrySetsItsFault)
{
    // Entries may come in any order, and a percentage is divided by 100 (2.5% gives 0.025). A
    // leading dot (".5") is accepted. A chance of 0 is described as "none". A single latency N
    // sets both bounds to N, so "latency=5" expects 5 and 5.
    const Good cases[] = {
        {"nack=0.10,seed=7", 0.10, 7, 0, 0, 0, "lost ACKs on 10 % of the exchanges (seed 7)"},
        {"seed=18446744073709551615,nack=2.5%", 0.025, UINT64_MAX, 0, 0, 0,
         "lost ACKs on 2.5 % of the exchanges (seed 18446744073709551615)"},
        {"nack=1", 1.0, 1, 0, 0, 0, "lost ACKs on 100 % of the exchanges (seed 1)"},
        {"nack=.5", 0.5, 1, 0, 0, 0, "lost ACKs on 50 % of the exchanges (seed 1)"},
        {"nack=0", 0.0, 1, 0, 0, 0, "none (seed 1)"},
        {"latency=2-40", 0, 1, 2, 40, 0, "2 to 40 status reads of latency in each handshake (seed 1)"},
        {"latency=5", 0, 1, 5, 5, 0, "5 status reads of latency in each handshake (seed 1)"},
        {"latency=0-1000000", 0, 1, 0, 1000000, 0,
         "0 to 1000000 status reads of latency in each handshake (seed 1)"},
        {"die=5000,latency=1-3,nack=100%,seed=0", 1.0, 0, 1, 3, 5000,
         "lost ACKs on 100 % of the exchanges, 1 to 3 status reads of latency in each handshake, "
         "no function answered after the first 5000 exchanges (seed 0)"},
    };
    // Each case parses into a fresh plan, so no field set by an earlier case can carry over.
    for (const Good& c : cases) {
        sim::FaultPlan plan;
        std::string problem;
        ASSERT_TRUE(sim::parse_fault_plan(c.text, plan, problem)) << c.text << ": " << problem;
        // The chance is compared as a double within a few ULPs, because 0.10 and 2.5/100 need not
        // come out as exact binary values.
        EXPECT_DOUBLE_EQ(plan.nack_probability, c.nack) << c.text;
        EXPECT_EQ(plan.seed, c.seed) << c.text;
        // One latency entry must set the IBF and the OBF bounds alike. The four checks together
        // catch a parser that fills only one side.
        EXPECT_EQ(plan.ibf_latency_reads, c.latency_min) << c.text;
        EXPECT_EQ(plan.obf_latency_reads, c.latency_min) << c.text;
        EXPECT_EQ(plan.ibf_latency_reads_max, c.latency_max) << c.text;
        EXPECT_EQ(plan.obf_latency_reads_max, c.latency_max) << c.text;
        EXPECT_EQ(plan.nack_all_after, c.die) << c.text;
        EXPECT_EQ(sim::describe_fault_plan(plan), c.described) << c.text;
    }
}

// Each refusal must come with a problem that quotes the offending entry exactly as written.
TEST(SimFaults, AMalformedUnknownOrRepeatedEntryIsRefusedByName)
{
    struct Bad {
        const char* text;
        const char* problem;
    };
    // Names are matched case-sensitively and spaces are never trimmed, so " nack=0.1" is an
    // unknown fault and "nack=0.1 " is a bad chance. A leading or trailing comma yields an empty
    // entry, quoted as "". For a repeated entry, the second occurrence is the one named. Exponent
    // forms, a trailing dot and hex seeds are refused. The seed must fit in 64 bits and die in 32
    // bits, with die at least 1.
    const Bad cases[] = {
        {"nack=0.1,", "\"\": an empty entry"},
        {",nack=0.1", "\"\": an empty entry"},
        {"nack", "\"nack\": not NAME=VALUE"},
        {"drop=0.1", "\"drop=0.1\": unknown fault (known: nack, seed, latency, die)"},
        {"NACK=0.1", "\"NACK=0.1\": unknown fault (known: nack, seed, latency, die)"},
        {" nack=0.1", "\" nack=0.1\": unknown fault (known: nack, seed, latency, die)"},
        {"nack=0.1,nack=0.2", "\"nack=0.2\": given twice"},
        {"nack=1.5", "\"nack=1.5\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=101%", "\"nack=101%\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=-0.1", "\"nack=-0.1\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=1e-1", "\"nack=1e-1\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=0.1 ", "\"nack=0.1 \": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=", "\"nack=\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=1.", "\"nack=1.\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"nack=%", "\"nack=%\": the chance is a number from 0 to 1 or a percentage up to 100%"},
        {"seed=18446744073709551616",
         "\"seed=18446744073709551616\": the seed is a whole number from 0 to 18446744073709551615"},
        {"seed=0x10", "\"seed=0x10\": the seed is a whole number from 0 to 18446744073709551615"},
        {"latency=6-2", "\"latency=6-2\": the latency is N or MIN-MAX status reads, whole numbers up to 1000000, "
                        "MIN <= MAX"},
        {"latency=1000001", "\"latency=1000001\": the latency is N or MIN-MAX status reads, whole numbers up to "
                            "1000000, MIN <= MAX"},
        {"latency=1-", "\"latency=1-\": the latency is N or MIN-MAX status reads, whole numbers up to 1000000, "
                       "MIN <= MAX"},
        {"die=0", "\"die=0\": the exchanges before the chip dies are a whole number from 1"},
        {"die=4294967296", "\"die=4294967296\": the exchanges before the chip dies are a whole number from 1"},
    };
    for (const Bad& c : cases) {
        sim::FaultPlan plan;
        std::string problem;
        // A refused text must also report its problem. A false return with an empty or different
        // message still fails the next check.
        EXPECT_FALSE(sim::parse_fault_plan(c.text, plan, problem)) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

// A latency range is drawn anew for each handshake, within its bounds, and
// the host's handshake still keeps the protocol.
TEST(SimFaults, ALatencyRangeIsDrawnPerHandshake)
{
    sim::FaultPlan plan;
    std::string problem;
    // The range 0-3 allows four latencies, and with a fixed seed the draws repeat from run to run.
    ASSERT_TRUE(sim::parse_fault_plan("latency=0-3,seed=9", plan, problem)) << problem;
    sim::SimChip chip(plan);
    std::array<int, 5> seen{};
    // Each of the 400 rounds has two handshakes, the host byte going in and the answer coming out,
    // so the chip makes 800 latency draws.
    for (int byte = 0; byte < 400; ++byte) {
        chip.port_write(0x6E, 0x73); // enter DBGR: one host byte, then one answer byte
        int busy = 0;
        while ((chip.port_read(0x6E) & 0x02) != 0) ++busy;
        // The empty wait is capped at 10 reads so that a chip which never raises bit 0 cannot hang
        // the test. The next checks then fail instead.
        int empty = 0;
        while ((chip.port_read(0x6E) & 0x01) == 0 && empty < 10) ++empty;
        // Neither wait may go past the upper bound of 3 status reads.
        ASSERT_LE(busy, 3);
        ASSERT_LE(empty, 3);
        ++seen[static_cast<size_t>(busy)];
        ++seen[static_cast<size_t>(empty)];
        // The answer to the 0x73 byte is read from 0x6A and must still be 0xAA whatever latency
        // came before it.
        EXPECT_EQ(chip.port_read(0x6A), 0xAA);
    }
    // Every count from 0 to 3 must have been seen at least once. A latency drawn once for the
    // whole run would fill only one slot.
    for (int reads = 0; reads <= 3; ++reads) EXPECT_GT(seen[static_cast<size_t>(reads)], 0) << reads;
    // slow_handshakes must have counted at least one handshake that had latency.
    EXPECT_GT(chip.counters().slow_handshakes, 0u);
    EXPECT_TRUE(chip.violations().empty());
}

} // namespace
