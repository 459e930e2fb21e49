// Host cost per port access of a register-read exchange and of one page
// (write enable, program, write disable, verify) on a zero-latency simulated
// chip, and the port accesses that one page costs against the count that the
// exchange sizes give.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/wire_counts.h"
#include "chip/mailbox.h"
#include "chip/session.h"
#include "flash/follow.h"
#include "flash/page.h"
#include "port/clock.h"
#include "port/console.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"
#include "tests/support/quiet.h"

namespace {

// One page of a flash job: write enable, program (address, issue, 16 chunks),
// write disable, verify (address, issue, a 2-byte then 15 empty read requests).
constexpr uint64_t page_accesses()
{
    using namespace wire;
    const uint64_t issue = exchange(4);
    const uint64_t write_enable = 2 * issue + read_exchange(2, 1);
    const uint64_t program = 2 * issue + 16 * exchange(18);
    const uint64_t verify = 2 * issue + read_exchange(2, 16) + 15 * read_exchange(0, 16);
    return write_enable + program + write_enable + verify;
}

uint64_t accesses(const sim::SimChip& chip) { return chip.counters().port_reads + chip.counters().port_writes; }

void BM_RegisterReadExchange(benchmark::State& state)
{
    NoPauseClock clock;
    clock_set(&clock);
    sim::SimChip chip;
    port_set_backend(&chip);
    dbgr_enter();
    const uint64_t start = accesses(chip);
    uint8_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reg_read(REG_CHIP_MAIN, value));
    }
    const uint64_t used = accesses(chip) - start;
    state.counters["accesses_per_exchange"] = static_cast<double>(used) / static_cast<double>(state.iterations());
    state.counters["expected_per_exchange"] = static_cast<double>(wire::read_exchange(2, 1));
    state.counters["ns_per_access"] = benchmark::Counter(static_cast<double>(used),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    port_set_backend(nullptr);
    clock_set(nullptr);
}
BENCHMARK(BM_RegisterReadExchange);

void BM_ProgramAndVerifyPage(benchmark::State& state)
{
    NoPauseClock clock;
    clock_set(&clock);
    SilentOutput silent;
    console_set_output(&silent);
    sim::SimChip chip;
    port_set_backend(&chip);
    dbgr_enter();
    follow_enter();
    for (size_t i = 0; i < PAGE_SIZE; ++i) page_buffer()[i] = static_cast<uint8_t>(i * 7);
    bool ok = true;
    uint64_t used = 0;
    for (auto _ : state) {
        state.PauseTiming();
        spi_write_enable();
        spi_sector_erase(4);
        state.ResumeTiming();
        const uint64_t start = accesses(chip);
        ok &= spi_write_enable();
        ok &= spi_program_page(5, true);
        ok &= spi_write_disable();
        ok &= spi_verify_page(5, true) == VERIFY_EQUAL;
        used += accesses(chip) - start;
    }
    if (!ok) state.SkipWithError("a page did not program and verify");
    state.counters["accesses_per_page"] = static_cast<double>(used) / static_cast<double>(state.iterations());
    state.counters["expected_per_page"] = static_cast<double>(page_accesses());
    state.counters["ns_per_access"] = benchmark::Counter(static_cast<double>(used),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    port_set_backend(nullptr);
    clock_set(nullptr);
    console_set_output(nullptr);
}
BENCHMARK(BM_ProgramAndVerifyPage);

} // namespace
