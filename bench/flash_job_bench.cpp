// A whole clean flash job on a zero-latency simulated chip with pauses that
// return at once: the host's own time, the port accesses against the count
// that the exchange sizes of the job's operations give, and the pauses that
// the job asks for, which are what a real run spends its time on.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "flash/image.h"
#include "flash/sequencer.h"
#include "port/clock.h"
#include "port/console.h"
#include "port/port_io.h"
#include "bench/wire_counts.h"
#include "sim/sim_chip.h"
#include "tests/support/quiet.h"

namespace {

class SummedPauses final : public Clock {
public:
    void sleep_ms(uint32_t ms) override { total_ms += ms; }
    uint64_t total_ms = 0;
};

// Port accesses of a clean job, operation by operation, with the replies as
// long as the bytes each function gives (1 register byte, 2 version bytes,
// 3 identification bytes, 16 flash bytes) and every erase seen finished at
// its first poll.
constexpr uint64_t clean_job_accesses()
{
    using namespace wire;
    const uint64_t reg_read = read_exchange(2, 1);
    const uint64_t reg_write = exchange(3);
    const uint64_t unlock = exchange(4);
    const uint64_t dbgr_enter = SEND + RECEIVE;
    const uint64_t dbgr_exit = exchange(3);
    const uint64_t follow_exit = exchange(4) + read_exchange(2, 1);
    const uint64_t identify = 2 * reg_read;
    const uint64_t check_registers = 3 * (reg_write + reg_read) + unlock + reg_read;
    const uint64_t issue = exchange(4);
    const uint64_t set_address = exchange(4);
    const uint64_t follow_enter = exchange(4) + issue + read_exchange(2, 3);
    const uint64_t write_enable = 2 * issue + read_exchange(2, 1);
    const uint64_t write_disable = write_enable;
    const uint64_t chip_erase = exchange(3) + issue + read_exchange(2, 1);
    const uint64_t wdt_reset = unlock + reg_read + 3 * reg_write + reg_read + reg_write;
    const uint64_t chunk = exchange(18);
    const uint64_t program_page = set_address + issue + 16 * chunk;
    const uint64_t program_page_0 = set_address + issue + 4 * chunk + write_disable + write_enable + set_address +
                                    issue + 11 * chunk;
    const uint64_t program_signature = set_address + issue + chunk;
    const auto read_chunks = [](uint64_t n) { return read_exchange(2, 16) + (n - 1) * read_exchange(0, 16); };
    const uint64_t verify_page = set_address + issue + read_chunks(16);
    const uint64_t signature_read_back = set_address + issue + read_chunks(12);
    const uint64_t read_version = 4 * reg_read + read_exchange(1, 2);

    return SEND                                                                   // MBX_CMD_FLASH_BEGIN
           + dbgr_enter + follow_exit + identify + check_registers + follow_enter // job start
           + write_enable + chip_erase                                            // ERASE_CHIP
           + write_disable + follow_exit                                          // LEAVE_FOLLOW
           + wdt_reset                                                            // RESET_AFTER_ERASE
           + identify + check_registers + follow_enter                            // REENTER_FOLLOW
           + write_enable + program_page_0 + write_disable + verify_page          // page 0
           + 255 * (write_enable + program_page + write_disable + verify_page)    // pages 1..255
           + write_enable + program_signature                                     // PROGRAM_SIGNATURE
           + write_disable + signature_read_back                                  // VERIFY_SIGNATURE
           + follow_exit                                                          // EXIT_FOLLOW
           + wdt_reset + dbgr_exit                                                // WDT_RESET
           + read_version                                                         // CHECK_VERSION
           + SEND;                                                                // MBX_CMD_FLASH_END
}

// The pauses of a clean job: DBGR answer 120, register settle 2 and one SMSR
// poll 500 at the start; 200 after the erase; the reset's SMSR poll 500 and
// 2000 after it; settle 2 and SMSR 500 again; 500 after the signature; the
// last reset's SMSR poll 500; 6000 before the version query.
constexpr uint64_t CLEAN_JOB_PAUSES_MS = 120 + 2 + 500 + 200 + 500 + 2000 + 2 + 500 + 500 + 500 + 6000;

// Saves the chip's state file at every change of its flash or modes, as
// flash5937-sim does, and counts the saves.
class StateSaver final : public sim::FlashListener {
public:
    StateSaver(const sim::SimChip& chip, const std::string& path) : chip_(chip), file_(path) {}
    void flash_changed() override { save(false); }
    void modes_changed() override { save(false); }
    void save(bool durable)
    {
        saved = file_.save(chip_, durable) && saved;
        ++saves;
    }
    uint64_t saves = 0;
    bool saved = true;

private:
    const sim::SimChip& chip_;
    sim::StateFile file_;
};

// A folder of this run's own for the image and the state file.
std::filesystem::path make_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "f5937_flash_job_bench_XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path();
}

std::string write_image(const std::filesystem::path& folder)
{
    std::vector<uint8_t> image(IMAGE_SIZE);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    memcpy(image.data() + IMAGE_SIGNATURE_OFFSET, "KXR", 3);
    memcpy(image.data() + IMAGE_VERSION_OFFSET, "1a0c", 4);
    const std::string path = (folder / "image.bin").string();
    FILE* file = fopen(path.c_str(), "wb");
    if (file != nullptr) {
        fwrite(image.data(), 1, image.size(), file);
        fclose(file);
    }
    return path;
}

// Argument 1: the chip's state kept in a file as flash5937-sim keeps it, a
// save at every change of the flash and a durable one at the end.
void BM_CleanFlashJob(benchmark::State& state)
{
    const bool keep_state = state.range(0) != 0;
    const std::filesystem::path folder = make_folder();
    const std::string path = write_image(folder);
    const std::string state_path = (folder / "flash5937-sim.state").string();
    image_set_path(path.c_str());
    SummedPauses pauses;
    SilentOutput silent;
    clock_set(&pauses);
    console_set_output(&silent);
    sim::FaultPlan plan;
    plan.erase_busy_polls = 0;

    uint64_t accesses = 0;
    uint64_t saves = 0;
    bool succeeded = true;
    for (auto _ : state) {
        state.PauseTiming();
        sim::SimChip chip(plan);
        StateSaver saver(chip, state_path);
        if (keep_state) chip.set_flash_listener(&saver);
        port_set_backend(&chip);
        pauses.total_ms = 0;
        state.ResumeTiming();

        const JobEnd end = flash_job();
        if (keep_state) saver.save(true);

        state.PauseTiming();
        accesses = chip.counters().port_reads + chip.counters().port_writes;
        saves = saver.saves;
        succeeded = succeeded && end == JOB_VERSION_RUNS && chip.violations().empty() && saver.saved;
        port_set_backend(nullptr);
        state.ResumeTiming();
    }
    image_release();
    clock_set(nullptr);
    console_set_output(nullptr);
    std::filesystem::remove_all(folder);

    const uint64_t expected = clean_job_accesses();
    state.counters["port_accesses"] = static_cast<double>(accesses);
    state.counters["expected_accesses"] = static_cast<double>(expected);
    state.counters["state_saves"] = static_cast<double>(saves);
    state.counters["pauses_ms"] = static_cast<double>(pauses.total_ms);
    state.counters["expected_pauses_ms"] = static_cast<double>(CLEAN_JOB_PAUSES_MS);
    state.counters["ns_per_access"] =
        benchmark::Counter(static_cast<double>(accesses), benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
    if (!succeeded) state.SkipWithError("the job did not succeed cleanly");
    else if (accesses != expected) state.SkipWithError("port accesses differ from the exchange count");
    else if (pauses.total_ms != CLEAN_JOB_PAUSES_MS) state.SkipWithError("pauses differ from the clean job's");
}
BENCHMARK(BM_CleanFlashJob)->ArgName("keep_state")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
