// Host cost per port access of a register-read exchange and of one page
// (write enable, program, write disable, verify) on a zero-latency simulated
// chip, and the port accesses that one page costs against the count that the
// exchange sizes give.
#include <benchmark/benchmark.h>

#include <cstring>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "flash/follow.h"
#include "flash/page.h"
#include "port/clock.h"
#include "port/console.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"

namespace {

class NoPause final : public Clock {
public:
    void sleep_ms(uint32_t) override {}
};

// The operations' diagnostic lines are not part of what is measured.
class Silent final : public ConsoleOutput {
public:
    void write(ConsoleStream, const char*, size_t) override {}
};

// Port accesses of one exchange at zero latency: staging a request of n bytes
// is 8 + 4n accesses, executing is 10, and a reply of c bytes is 6 + 2c.
constexpr uint64_t exchange_accesses(uint64_t request_length, bool reply, uint64_t reply_count)
{
    return 8 + 4 * request_length + 10 + (reply ? 6 + 2 * reply_count : 0);
}

// One page of a flash job: write enable, program (address, issue, 16 chunks),
// write disable, verify (address, issue, a 2-byte then 15 empty read requests).
constexpr uint64_t page_accesses()
{
    const uint64_t issue = exchange_accesses(4, false, 0);
    const uint64_t status = exchange_accesses(2, true, 1);
    const uint64_t write_enable = 2 * issue + status;
    const uint64_t program = 2 * issue + 16 * exchange_accesses(18, false, 0);
    const uint64_t verify = 2 * issue + exchange_accesses(2, true, 16) + 15 * exchange_accesses(0, true, 16);
    return write_enable + program + write_enable + verify;
}

uint64_t accesses(const sim::SimChip& chip) { return chip.counters().port_reads + chip.counters().port_writes; }

void BM_RegisterReadExchange(benchmark::State& state)
{
    NoPause clock;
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
    state.counters["expected_per_exchange"] = static_cast<double>(exchange_accesses(2, true, 1));
    state.counters["ns_per_access"] = benchmark::Counter(static_cast<double>(used),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    port_set_backend(nullptr);
    clock_set(nullptr);
}
BENCHMARK(BM_RegisterReadExchange);

void BM_ProgramAndVerifyPage(benchmark::State& state)
{
    NoPause clock;
    clock_set(&clock);
    Silent silent;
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
