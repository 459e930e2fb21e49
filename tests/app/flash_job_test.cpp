// Whole flash jobs run through the program on the simulated chip: the
// messages and the progress display, the pauses, the job markers, the flash
// contents, the bounds, and the exit code.
#include <functional>
#include <regex>

#include "chip/mailbox.h"
#include "flash/follow.h"
#include "tests/app/app_fixture.h"

namespace {

// The sequencer's own messages and its cursor moves to the progress row, in
// the order printed; the lines of the operations that it calls are left out.
std::string progress_of(const std::string& transcript)
{
    static const char* const TOKENS[] = {
        ">LOD0\n", " WRT0\n", " VRY2\n", " RTYC\n", " WRT1\n", " WSG3\n", " VSG4\n", " QUT\n", " ERA\n",
        " dk_flash5937_exitfollow and waiting for finish\n", "flash progress success\n", "flash progress fail\n",
    };
    std::string progress;
    size_t at = 0;
    while (at < transcript.size()) {
        if (transcript.compare(at, 8, "<cursor ") == 0) {
            const size_t end = transcript.find('>', at) + 1;
            const std::string move = transcript.substr(at, end - at);
            if (move.ends_with(",12>")) progress += move;
            at = end;
            continue;
        }
        bool matched = false;
        for (const char* token : TOKENS) {
            const size_t length = strlen(token);
            if (transcript.compare(at, length, token) == 0) {
                progress += token;
                at += length;
                matched = true;
                break;
            }
        }
        if (!matched) ++at;
    }
    return progress;
}

// The progress of pages first..last, each loaded at column page / 4 of row 12.
std::string page_cycles(unsigned first, unsigned last)
{
    std::string text;
    for (unsigned page = first; page <= last; ++page)
        text += "<cursor " + std::to_string(page / 4) + ",12>>LOD0\n WRT0\n VRY2\n";
    return text;
}

const std::string ENDING = " WSG3\n VSG4\n QUT\n dk_flash5937_exitfollow and waiting for finish\n";
const std::string SUCCESS = "flash progress success\n";

// Blanks out the register values that the operations print, which are the
// chip's business, leaving the texts and their order.
std::string without_register_values(std::string text)
{
    static const std::regex VALUES("(SMSR|SCSR) [0-9a-f]+");
    return std::regex_replace(text, VALUES, "$1 *");
}

// A port that passes everything on and notes how much had been printed when
// each job marker went to the chip.
class MarkerWatch final : public PortIo {
public:
    MarkerWatch(PortIo* inner, const CapturedConsole& console) : inner_(inner), console_(console) {}
    uint8_t port_read(uint16_t port) override { return inner_->port_read(port); }
    void port_write(uint16_t port, uint8_t value) override
    {
        if (port == MBX_PORT_COMMAND && (value == MBX_CMD_FLASH_BEGIN || value == MBX_CMD_FLASH_END))
            markers.push_back({value, console_.out()});
        inner_->port_write(port, value);
    }
    struct Marker {
        uint8_t command;
        std::string printed_before;
    };
    std::vector<Marker> markers;

private:
    PortIo* inner_;
    const CapturedConsole& console_;
};

// A port that flips the first data byte of every flash-read reply while
// armed() says so: a flash that reads back wrong for as long as the test likes.
class CorruptFlashReads final : public PortIo {
public:
    CorruptFlashReads(PortIo* inner, std::function<bool()> armed) : inner_(inner), armed_(std::move(armed)) {}
    uint8_t port_read(uint16_t port) override
    {
        uint8_t value = inner_->port_read(port);
        if (port == MBX_PORT_DATA && reply_reads_ >= 0 && ++reply_reads_ == 2) value ^= 0xFF; // count, then data
        return value;
    }
    void port_write(uint16_t port, uint8_t value) override
    {
        inner_->port_write(port, value);
        reply_reads_ = -1;
        if (port == MBX_PORT_COMMAND) {
            function_follows_ = value == MBX_CMD_EXECUTE;
            if (value == MBX_CMD_READ_REPLY && function_ == MBX_FN_FLASH_READ && armed_()) reply_reads_ = 0;
        } else if (function_follows_) {
            function_ = value;
            function_follows_ = false;
        }
    }

private:
    PortIo* inner_;
    std::function<bool()> armed_;
    bool function_follows_ = false;
    uint8_t function_ = 0xFF;
    int reply_reads_ = -1;
};

// For CorruptFlashReads: true until the sector in work has been retried
// `times` times, judged by the progress the job printed: a flash whose every
// sector differs that often before it keeps its data.
class DiffersInEverySector {
public:
    DiffersInEverySector(const CapturedConsole& console, int times) : console_(console), times_(times) {}

    bool operator()()
    {
        const std::string& transcript = console_.transcript();
        for (size_t at = transcript.find_first_of("< ", scanned_); at < transcript.size();
             at = transcript.find_first_of("< ", at + 1)) {
            if (transcript.compare(at, 8, "<cursor ") == 0) {
                const int now = std::stoi(transcript.substr(at + 8));
                if (now != column_) retries_here_ = 0;
                column_ = now;
            } else if (transcript.compare(at, 6, " RTYC\n") == 0) {
                ++retries_here_;
            }
        }
        scanned_ = transcript.size();
        return retries_here_ < times_;
    }

private:
    const CapturedConsole& console_;
    const int times_;
    size_t scanned_ = 0;
    int column_ = -1;
    int retries_here_ = 0;
};

class FlashJobTest : public AppTest {
protected:
    // Writes the image and runs the program on it; the exit code.
    int flash(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{write_file("image.bin", image)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(arguments);
    }

    std::vector<uint8_t> image = make_image("1a0c");
};

TEST_F(FlashJobTest, CleanJobPrintsEveryLineInOrderAndLeavesTheImageInFlash)
{
    MarkerWatch watch(wire.get(), console);
    port_set_backend(&watch);

    EXPECT_EQ(flash(), APP_EXIT_OK);

    const std::string expected = std::string("<shell-clear><clear><clear><cursor 0,0>") + BANNER +
                                 "Bin file version 1 0 c\nFWVER 1a0c"
                                 "chip id : 5937\nSMSR *SPI ID ff ff fe\n" // job start
                                 " ERA\n"
                                 "SMSR *WDT chip id : 5937\nSMSR *SPI ID ff ff fe\n" + // reset, follow mode again
                                 page_cycles(0, 255) + ENDING +
                                 "SMSR *WDT SCSR *\nSMSR *\nversion 1a c 1a0c\n" + SUCCESS;
    EXPECT_EQ(without_register_values(console.transcript()), expected);
    EXPECT_TRUE(flash_equals(image));
    EXPECT_EQ(console.debug_lines(), std::vector<std::string>{" Parameters 1\n"});

    // The pauses of the operations and the sequencer's own, nothing else.
    const std::vector<uint32_t> pauses = {120, 2, 500, 200, 500, 2000, 2, 500, 500, 500, 6000};
    EXPECT_EQ(clock.pauses(), pauses);

    // The begin marker is the first command the chip gets; the end marker the
    // last, sent once and only after the success line.
    const std::vector<uint8_t> commands = wire->writes_to(MBX_PORT_COMMAND);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), MBX_CMD_FLASH_BEGIN);
    EXPECT_EQ(commands.back(), MBX_CMD_FLASH_END);
    ASSERT_EQ(watch.markers.size(), 2u);
    EXPECT_EQ(watch.markers[1].command, MBX_CMD_FLASH_END);
    EXPECT_TRUE(watch.markers[1].printed_before.ends_with(SUCCESS));
    expect_no_violations();
}

TEST_F(FlashJobTest, FlsCodeRunsTheSameJobWithoutTheOneArgumentDebugLine)
{
    EXPECT_EQ(flash({"fls"}), APP_EXIT_OK);
    EXPECT_TRUE(console.out().ends_with(SUCCESS));
    EXPECT_TRUE(flash_equals(image));
    EXPECT_EQ(console.debug_lines(), std::vector<std::string>{" Parameters 2\n"});
}

struct RetryCase {
    const char* name;
    int corrupt_page;
    std::string progress;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class SectorRetryTest : public FlashJobTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SectorRetryTest, ErasesTheSectorAndProgramsItsPagesAgainInTheSameColumn)
{
    sim::FaultPlan plan;
    plan.corrupt_program_page = GetParam().corrupt_page;
    plan.corrupt_program_offset = 0x90;
    use_chip(plan);

    EXPECT_EQ(flash(), APP_EXIT_OK);
    EXPECT_EQ(progress_of(console.transcript()), GetParam().progress);
    EXPECT_TRUE(flash_equals(image));
    EXPECT_EQ(chip->counters().sector_erases, 1u);
    expect_no_violations();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SectorRetryTest,
    ::testing::Values(
        RetryCase{"page_6", 6, " ERA\n" + page_cycles(0, 6) + " RTYC\n WRT1\n" + page_cycles(4, 255) + ENDING + SUCCESS},
        RetryCase{"page_255", 255,
                  " ERA\n" + page_cycles(0, 255) + " RTYC\n WRT1\n" + page_cycles(252, 255) + ENDING + SUCCESS}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FlashJobTest, SignatureReadBackDifferenceStartsOverFromTheChipErase)
{
    sim::FaultPlan plan;
    plan.corrupt_signature_readback_once = true;
    use_chip(plan);

    EXPECT_EQ(flash(), APP_EXIT_OK);
    const std::string pass = " ERA\n" + page_cycles(0, 255) + " WSG3\n VSG4\n";
    EXPECT_EQ(progress_of(console.transcript()), pass + " ERA\n" + page_cycles(0, 255) + ENDING + SUCCESS);
    EXPECT_EQ(chip->counters().chip_erases, 2u);
    EXPECT_TRUE(flash_equals(image));
    expect_no_violations();
}

TEST_F(FlashJobTest, VersionThatNeverMatchesGivesUpAfterTwentyOneResets)
{
    sim::FaultPlan plan;
    plan.version_never_matches = true;
    use_chip(plan);

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(console.out().ends_with("WDT flash progress fail\n")) << console.out().substr(console.out().size() - 200);
    EXPECT_EQ(chip->counters().watchdog_resets, 1u + 21u); // the one after the erase, then 21
    EXPECT_EQ(chip->counters().version_queries, 20u);
    EXPECT_EQ(std::count(clock.pauses().begin(), clock.pauses().end(), 6000u), 20);
    EXPECT_EQ(count_of(console.out(), "version 1a c 1a0c"), 0u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
    EXPECT_TRUE(flash_equals(image));
    expect_no_violations();
}

TEST_F(FlashJobTest, ChipStillInDbgrAfterAResetIsRecoveredAndResetAgain)
{
    sim::FaultPlan plan;
    plan.still_in_dbgr_resets = 2;
    use_chip(plan);

    EXPECT_EQ(flash(), APP_EXIT_OK);
    EXPECT_EQ(count_of(console.out(), "Still in DBGR\n"), 2u);
    EXPECT_TRUE(in_order(console.out(), {"Still in DBGR\n", "Still in DBGR\n", "version 1a c 1a0c\n", SUCCESS}));
    EXPECT_EQ(chip->counters().version_queries, 1u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 1u);
    expect_no_violations();
}

TEST_F(FlashJobTest, ChipThatNeverEntersDbgrEndsTheJobSilentlyAfterThreeSetupAttempts)
{
    sim::FaultPlan plan;
    plan.dbgr_answer_override = true;
    plan.dbgr_answer = 0x00;
    use_chip(plan);

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    EXPECT_EQ(after_banner(), "Bin file version 1 0 c\nFWVER 1a0c");
    EXPECT_EQ(chip->counters().commands[MBX_CMD_ENTER_DBGR], 3u * 3u);
    EXPECT_EQ(clock.pauses(), std::vector<uint32_t>(9, 120));
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_BEGIN], 1u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
    EXPECT_EQ(chip->counters().chip_erases, 0u);
    EXPECT_TRUE(std::all_of(chip->flash().begin(), chip->flash().end(), [](uint8_t b) { return b == 0xFF; }));
}

// A chip that stops acknowledging ends the job at the bound of exchanges in a
// row without ACK, wherever it stops.
TEST_F(FlashJobTest, ChipThatStopsAnsweringEndsTheJobWithTheBoundsMessage)
{
    use_chip({});
    ASSERT_EQ(flash(), APP_EXIT_OK);
    const uint64_t clean_executes = chip->counters().executes;

    // Early in the pages, half-way, and in the version check after the flash.
    for (uint64_t answered : {clean_executes / 50, clean_executes / 2, clean_executes - 3}) {
        sim::FaultPlan plan;
        plan.nack_all_after = static_cast<uint32_t>(answered);
        use_chip(plan);
        EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED) << answered;
        EXPECT_TRUE(std::regex_search(console.out(),
                                      std::regex("give up: the chip stopped answering: no ACK in 64 exchanges in a row "
                                                 "\\(in [A-Z_]+\\)\nflash progress fail\n$")))
            << answered << ": " << console.out().substr(console.out().size() - 300);
        EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
    }
}

TEST_F(FlashJobTest, SectorThatNeverVerifiesGivesUpAfter100Retries)
{
    CorruptFlashReads corrupt(wire.get(), [] { return true; });
    port_set_backend(&corrupt);

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    std::string retries;
    for (int i = 0; i < 100; ++i) retries += " RTYC\n WRT1\n" + page_cycles(0, 0);
    EXPECT_EQ(progress_of(console.transcript()), " ERA\n" + page_cycles(0, 0) + retries + " RTYC\nflash progress fail\n");
    EXPECT_TRUE(console.out().ends_with(" RTYC\ngive up: sector of pages 0..3 still differs after 100 retries\n"
                                        "flash progress fail\n"));
    EXPECT_EQ(chip->counters().sector_erases, 100u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
}

// A flash whose every sector needs 8 retries: no sector reaches its own
// bound, the job's bound of 256 retries ends it in the 33rd sector.
TEST_F(FlashJobTest, FlashThatKeepsDifferingGivesUpAfter256SectorRetriesInTheJob)
{
    DiffersInEverySector eight_times(console, 8);
    CorruptFlashReads corrupt(wire.get(), std::ref(eight_times));
    port_set_backend(&corrupt);

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(console.out().ends_with(" RTYC\ngive up: sector of pages 128..131 differs after 256 sector retries in "
                                        "this job\nflash progress fail\n"))
        << console.out().substr(console.out().size() - 200);
    EXPECT_EQ(chip->counters().sector_erases, 256u);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
}

// A chip that acknowledges everything but whose erase never ends: lost ACKs
// cannot explain it, so a few runs of the state are enough.
TEST_F(FlashJobTest, EraseThatNeverEndsGivesUpAfterFiveAnsweredRuns)
{
    sim::FaultPlan plan;
    plan.erase_never_finishes = true;
    use_chip(plan);
    port_set_backend(chip.get()); // 100,000 polls a run: the recorder would keep them all

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(console.out().ends_with("give up: ERASE_CHIP failed 5 times although the chip acknowledged every "
                                        "exchange\nflash progress fail\n"));
    // One erase started; the four runs after it found it still running.
    EXPECT_EQ(chip->counters().chip_erases, 1u);
    EXPECT_GT(chip->counters().executes_by_function[MBX_FN_READ], 5u * SPI_ERASE_POLL_LIMIT);
    EXPECT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
}

// The same erase on a chip that also loses a fifth of its exchanges: the
// runs that lost an ACK do not count as answered, and the state's share of
// port accesses ends it.
TEST_F(FlashJobTest, EraseThatNeverEndsOnANoisyChipGivesUpAfterThirtyMillionAccesses)
{
    sim::FaultPlan plan;
    plan.erase_never_finishes = true;
    plan.nack_probability = 0.2;
    use_chip(plan);
    port_set_backend(chip.get());

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    EXPECT_TRUE(console.out().ends_with("give up: ERASE_CHIP kept failing for 30000000 port accesses\n"
                                        "flash progress fail\n"))
        << console.out().substr(console.out().size() - 200);
    const uint64_t accesses = chip->counters().port_reads + chip->counters().port_writes;
    EXPECT_GE(accesses, 30'000'000u);
    EXPECT_LE(accesses, 30'000'000u + 3'500'000u); // the bound and at most one run under way
}

TEST_F(FlashJobTest, SignatureThatNeverReadsBackGivesUpAfterThreeRestarts)
{
    CorruptFlashReads corrupt(wire.get(), [this] { return console.out().ends_with(" VSG4\n"); });
    port_set_backend(&corrupt);

    EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
    const std::string pass = " ERA\n" + page_cycles(0, 255) + " WSG3\n VSG4\n";
    EXPECT_EQ(progress_of(console.transcript()), pass + pass + pass + pass + "flash progress fail\n");
    EXPECT_TRUE(console.out().ends_with(" VSG4\ngive up: signature block still differs after 3 restarts from "
                                        "ERASE_CHIP\nflash progress fail\n"));
    EXPECT_EQ(chip->counters().chip_erases, 4u);
}

// Nothing of one job reaches the next in the same process: after a job that
// ended at each of its bounds, on a mailbox gone still, or a read that gave
// up half-way, the next jobs on a sound chip run exactly as the first jobs
// of the process would.
TEST_F(FlashJobTest, AJobAfterAFailedOneRunsAsTheFirstWould)
{
    // The jobs that follow: a flash job with a page of sector 0 that differs
    // once and a signature block that reads back wrong once, so that the
    // counts of an earlier job's retries and restarts would end it early;
    // then a read of the flash.
    sim::FaultPlan sound;
    sound.erase_busy_polls = 0;
    sound.corrupt_program_page = 2;
    sound.corrupt_program_offset = 0x90;
    sound.corrupt_signature_readback_once = true;
    struct Run {
        int code;
        std::string transcript;
        std::vector<uint32_t> pauses;
        std::vector<PortAccess> wire;
        bool operator==(const Run&) const = default;
    };
    const auto next_job = [&] {
        // A new chip, clock and console as use_chip makes them, with the
        // transport left as the last job left it.
        chip = std::make_unique<sim::SimChip>(sound);
        wire = std::make_unique<RecordingPort>(chip.get());
        port_set_backend(wire.get());
        clock.clear();
        console.reset();
        // The flash job, then a back-up of what it wrote.
        const int code = flash();
        const std::string backup = (dir / "backup-after.bin").string();
        const int read_code = run({backup, "read"});
        std::filesystem::remove(backup);
        return Run{code * 10 + read_code, console.transcript(), clock.pauses(), wire->accesses()};
    };
    const Run first = next_job();
    ASSERT_EQ(first.code, APP_EXIT_OK);
    ASSERT_EQ(count_of(first.transcript, ">RD\n"), 64u);
    ASSERT_EQ(count_of(first.transcript, " RTYC\n"), 1u);
    ASSERT_EQ(count_of(first.transcript, " ERA\n"), 2u);

    // Each with the fault on its own wire, taken away again before the next job.
    const auto through = [this](const std::function<bool()>& armed) {
        CorruptFlashReads corrupt(wire.get(), armed);
        port_set_backend(&corrupt);
        const int code = flash();
        port_set_backend(wire.get());
        return code;
    };
    struct Failure {
        const char* name;
        std::function<int()> run;
    };
    const Failure failures[] = {
        {"mailbox gone still",
         [&] {
             // Asked at every flash read, corrupting none: from the
             // verification of page 100 on, the chip takes no byte and the
             // transport falls silent.
             use_chip({});
             const auto still = [this] {
                 if (chip->counters().chunks_programmed > 100u * 16u) chip->plan().ibf_stuck = true;
                 return false;
             };
             return through(still);
         }},
        {"sector 0 never verifies",
         [&] {
             use_chip({});
             return through([] { return true; });
         }},
        {"256 sector retries",
         [&] {
             use_chip({});
             DiffersInEverySector eight_times(console, 8);
             return through(std::ref(eight_times));
         }},
        {"signature never reads back",
         [&] {
             use_chip({});
             return through([this] { return console.out().ends_with(" VSG4\n"); });
         }},
        {"version never runs",
         [&] {
             sim::FaultPlan plan;
             plan.version_never_matches = true;
             use_chip(plan);
             return flash();
         }},
        {"read that stopped answering",
         [&] {
             sim::FaultPlan plan;
             plan.nack_all_after = 2000;
             use_chip(plan);
             return run({(dir / "backup.bin").string(), "read"});
         }},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        ASSERT_EQ(failure.run(), APP_EXIT_FLASH_FAILED);
        const Run after = next_job();
        EXPECT_EQ(after.code, first.code);
        EXPECT_EQ(after.transcript, first.transcript);
        EXPECT_EQ(after.pauses, first.pauses);
        EXPECT_TRUE(after.wire == first.wire) << after.wire.size() << " port accesses against " << first.wire.size();
    }
}

} // namespace
