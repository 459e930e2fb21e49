// Several hundred flash jobs on simulated chips that drop ACKs at random,
// each with its own seed: every job ends, either with the image in flash and
// "flash progress success\n" or with "flash progress fail\n", never with a
// success over a flash that differs.
#include <chrono>
#include <map>
#include <regex>

#include "chip/mailbox.h"
#include "tests/app/app_fixture.h"

namespace {

constexpr int JOBS = 1000;
// Chances that one exchange goes without ACK, from a chip that hiccups now
// and then to one that hardly gets a page through.
constexpr double NACK_PROBABILITIES[] = {0.002, 0.01, 0.02, 0.03, 0.04};

// What the chip objects to when the host, after a missing ACK, goes on as it
// must: a state that runs again re-enables writing while the erase that a
// lost poll left behind still runs, and a signature skip cut short goes on
// sending the page into a program command that its write disable ended.
// Anything else is a fault of the host.
bool known_after_missing_ack(const std::string& violation)
{
    static const std::regex KNOWN("flash command [4-7] while an erase is running|"
                                  "program data without a running program command");
    return std::regex_match(violation, KNOWN);
}

// The line before "flash progress fail\n": what gave up.
std::string what_gave_up(const std::string& out)
{
    const size_t end = out.rfind("flash progress fail\n");
    const size_t start = out.rfind('\n', end - 2) + 1;
    return out.substr(start, end - start - 1);
}

TEST_F(AppTest, SeededSoakWithRandomMissingAcks)
{
    const std::vector<uint8_t> image = make_image("4c21", 11);
    const std::string path = write_file("image.bin", image);
    int successes = 0;
    int failures = 0;
    double slowest_ms = 0;
    std::map<double, std::pair<int, int>> by_probability; // successes, failures
    std::map<std::string, int> endings;
    std::map<std::string, int> violations;

    for (int job = 0; job < JOBS; ++job) {
        sim::FaultPlan plan;
        plan.seed = 0x5937u + static_cast<uint64_t>(job);
        plan.nack_probability = NACK_PROBABILITIES[job % std::size(NACK_PROBABILITIES)];
        use_chip(plan);
        // The chip alone behind the port: the recorder would keep every access.
        port_set_backend(chip.get());

        const auto start = std::chrono::steady_clock::now();
        const int code = run({path});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        slowest_ms = std::max(slowest_ms, ms);

        const std::string& out = console.out();
        const bool succeeded = out.ends_with("flash progress success\n");
        const bool failed = out.ends_with("flash progress fail\n");
        ASSERT_TRUE(succeeded != failed) << "job " << job << " ended otherwise: " << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        auto& tally = by_probability[plan.nack_probability];
        (succeeded ? tally.first : tally.second)++;
        if (succeeded) {
            ++successes;
            EXPECT_EQ(code, APP_EXIT_OK) << job;
            EXPECT_TRUE(flash_equals(image)) << "job " << job << " reported success over a flash that differs";
            EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 1u) << job;
        } else {
            ++failures;
            ++endings[what_gave_up(out)];
            EXPECT_EQ(code, APP_EXIT_FLASH_FAILED) << job;
            EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u) << job;
        }
        for (const std::string& violation : chip->violations()) {
            ++violations[violation];
            EXPECT_TRUE(known_after_missing_ack(violation)) << "job " << job << ": " << violation;
        }
    }

    std::printf("soak: %d jobs, %d succeeded, %d failed, slowest %.0f ms\n", JOBS, successes, failures, slowest_ms);
    for (const auto& [probability, tally] : by_probability)
        std::printf("  missing ACK %5.3f: %3d succeeded, %3d failed\n", probability, tally.first, tally.second);
    for (const auto& [line, n] : endings) std::printf("  failed %4d x  %s\n", n, line.c_str());
    for (const auto& [line, n] : violations) std::printf("  chip objected %4d x  %s\n", n, line.c_str());
    // Both ends are reached, or the soak did not test what it says.
    EXPECT_GT(successes, 0);
    EXPECT_GT(failures, 0);
}

} // namespace
