// A thousand flash jobs on simulated chips that drop ACKs at random, from 1 %
// to 20 % of the exchanges, with random handshake latencies, each job with
// its own seed. Up to 10 % every job must end with the image in flash and
// "flash progress success\n", unless one of the job's own fixed bounds ends
// it (three setup attempts, 21 resets), and the chip may object to nothing
// but the signature block sent after a cut-short skip; at 20 % no job may
// hang or report success over a flash that differs, and every failure names
// its cause. The chip's objections are counted by kind and loss.
#include <chrono>
#include <map>
#include <random>

#include "chip/mailbox.h"
#include "tests/app/app_fixture.h"

namespace {

constexpr int JOBS = 1008;
// Chances that one exchange goes without ACK.
constexpr double NACK_PROBABILITIES[] = {0.01, 0.02, 0.04, 0.06, 0.08, 0.10, 0.15, 0.20};
// Up to this loss the job must come through.
constexpr double MUST_SUCCEED_UP_TO = 0.10;
// Status reads before the chip takes a byte or shows one, drawn per job.
constexpr uint32_t MAX_LATENCY_READS = 6;

// The one objection that a host keeping the protocol draws: a signature
// skip cut short by a missing ACK goes on with the signature block (image
// bytes 64..79) as ordinary page data, into the program command that the
// skip's write disable ended. Any other objection is a fault of the host.
std::string signature_block_objection(const std::vector<uint8_t>& image)
{
    char text[96];
    std::snprintf(text, sizeof text, "program data without a running program command: %02x %02x %02x %02x ...",
                  image[64], image[65], image[66], image[67]);
    return text;
}

// The line before "flash progress fail\n": what gave up.
std::string what_gave_up(const std::string& out)
{
    const size_t end = out.rfind("flash progress fail\n");
    if (end == std::string::npos || end < 2) return "<none>";
    const size_t start = out.rfind('\n', end - 2) + 1;
    return out.substr(start, end - start - 1);
}

struct Tally {
    int succeeded = 0;
    int failed_by_a_fixed_bound = 0; // setup attempts or 21 resets: the job's own limits
    int failed_otherwise = 0;
    double slowest_ms = 0;
    size_t most_sector_retries = 0; // in one job
};

TEST_F(AppTest, SeededSoakWithRandomMissingAcks)
{
    const std::vector<uint8_t> image = make_image("4c21", 11);
    const std::string path = write_file("image.bin", image);
    std::map<double, Tally> by_probability;
    std::map<std::string, int> endings;
    // Objections by kind, and by loss for each kind.
    std::map<std::string, std::map<double, uint64_t>> objections;
    const std::string allowed = signature_block_objection(image);

    for (int job = 0; job < JOBS; ++job) {
        sim::FaultPlan plan;
        plan.seed = 0x5937u + static_cast<uint64_t>(job);
        plan.nack_probability = NACK_PROBABILITIES[job % std::size(NACK_PROBABILITIES)];
        std::mt19937 draw(static_cast<uint32_t>(plan.seed));
        plan.ibf_latency_reads = static_cast<uint32_t>(draw() % (MAX_LATENCY_READS + 1));
        plan.obf_latency_reads = static_cast<uint32_t>(draw() % (MAX_LATENCY_READS + 1));
        use_chip(plan);
        // The chip alone behind the port: the recorder would keep every access.
        port_set_backend(chip.get());

        const auto start = std::chrono::steady_clock::now();
        const int code = run({path});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        Tally& tally = by_probability[plan.nack_probability];
        tally.slowest_ms = std::max(tally.slowest_ms, ms);

        const std::string& out = console.out();
        tally.most_sector_retries = std::max(tally.most_sector_retries, count_of(out, " RTYC\n"));
        const bool succeeded = out.ends_with("flash progress success\n");
        if (succeeded) {
            ++tally.succeeded;
            EXPECT_EQ(code, APP_EXIT_OK) << job;
            EXPECT_TRUE(flash_equals(image)) << "job " << job << " reported success over a flash that differs";
            EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 1u) << job;
        } else {
            EXPECT_EQ(code, APP_EXIT_FLASH_FAILED) << job;
            EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u) << job;
            // A failed setup ends the job without a line of its own; every
            // other failure names what gave up.
            const bool setup_failed = chip->counters().chip_erases == 0;
            const bool resets_used_up = out.ends_with("WDT flash progress fail\n");
            const bool fixed_bound = setup_failed || resets_used_up;
            const std::string cause = setup_failed     ? "setup: DBGR or follow mode not reached"
                                      : resets_used_up ? "21 resets without the image's version"
                                                       : what_gave_up(out);
            ++endings[cause];
            if (!setup_failed) {
                EXPECT_TRUE(out.ends_with("flash progress fail\n")) << "job " << job << " ended otherwise";
                EXPECT_TRUE(fixed_bound || cause.starts_with("give up: ")) << "job " << job << ": " << cause;
            }
            (fixed_bound ? tally.failed_by_a_fixed_bound : tally.failed_otherwise)++;
            if (plan.nack_probability <= MUST_SUCCEED_UP_TO) {
                EXPECT_TRUE(fixed_bound) << "job " << job << " at " << plan.nack_probability << " gave up: " << cause;
            }
        }
        ASSERT_EQ(chip->counters().violation_count, chip->violations().size()) << "every objection has its text";
        for (const std::string& violation : chip->violations()) {
            ++objections[violation == allowed ? "the signature block after a cut-short skip" : violation]
                        [plan.nack_probability];
            if (plan.nack_probability <= MUST_SUCCEED_UP_TO) {
                EXPECT_EQ(violation, allowed) << "job " << job << " at " << plan.nack_probability;
            }
        }
    }

    std::printf("soak: %d jobs\n", JOBS);
    for (const auto& [probability, t] : by_probability)
        std::printf("  missing ACK %4.2f: %3d succeeded, %3d ended by the setup or reset bound, %3d gave up; "
                    "at most %zu sector retries; slowest %.0f ms\n",
                    probability, t.succeeded, t.failed_by_a_fixed_bound, t.failed_otherwise, t.most_sector_retries,
                    t.slowest_ms);
    for (const auto& [line, n] : endings) std::printf("  failed %4d x  %s\n", n, line.c_str());
    for (const auto& [kind, by_loss] : objections) {
        std::printf("  chip objected: %s\n   ", kind.c_str());
        for (const auto& [probability, n] : by_loss) std::printf(" %4.2f: %llu", probability, (unsigned long long)n);
        std::printf("\n");
    }
    // The fixed bounds of the job are meant for a chip that is really in
    // trouble: up to 10 % loss they must stay rare.
    for (const auto& [probability, t] : by_probability) {
        if (probability > MUST_SUCCEED_UP_TO) continue;
        EXPECT_LE(t.failed_by_a_fixed_bound * 100, t.succeeded) << probability;
    }
}

} // namespace
