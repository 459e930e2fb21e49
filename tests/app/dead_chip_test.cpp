// Flash jobs on a chip that stops answering part-way: whatever its mailbox
// ports read from then on, the job ends with a line that names what gave up,
// "flash progress fail\n" and exit code 2, without the end marker, and
// within the port accesses the README states.
#include <functional>
#include <optional>

#include "chip/mailbox.h"
#include "tests/app/app_fixture.h"

namespace {

// From the moment the chip's mailbox stops moving to the end of the job, as
// the README states: 64 waits in a row at their 50,000-read bound and what
// stands between them.
constexpr uint64_t MAX_ACCESSES_AFTER_SILENCE = 3'210'000;
// From the moment a chip that still moves its mailbox stops acknowledging:
// 64 exchanges and the rest of the state run under way.
constexpr uint64_t MAX_ACCESSES_AFTER_LAST_ACK = 16'000;
// Any run on a dead chip, from start to end.
constexpr uint64_t MAX_ACCESSES_OF_A_RUN = 60'000'000;

// Fixed values that the two mailbox ports read once the chip is dead.
struct DeadReads {
    uint8_t status;
    uint8_t data;
};

// A port that passes everything on to the chip and counts it, and notes the
// moment dies() first says so. With dead reads given, from that moment the
// mailbox ports read them and take nothing; without, the chip goes on
// answering for itself (dies() may have switched on one of its faults). The
// configuration pair keeps answering: the chip was found at start-up.
class DyingPort final : public PortIo {
public:
    DyingPort(PortIo* inner, std::function<bool()> dies, std::optional<DeadReads> reads = std::nullopt)
        : inner_(inner), dies_(std::move(dies)), reads_(reads)
    {
    }
    uint8_t port_read(uint16_t port) override
    {
        count(port);
        if (dead_ && reads_ && port == MBX_PORT_COMMAND) return reads_->status;
        if (dead_ && reads_ && port == MBX_PORT_DATA) return reads_->data;
        return inner_->port_read(port);
    }
    void port_write(uint16_t port, uint8_t value) override
    {
        count(port);
        if (dead_ && reads_ && (port == MBX_PORT_COMMAND || port == MBX_PORT_DATA)) return;
        inner_->port_write(port, value);
    }
    bool dead() const { return dead_; }
    uint64_t accesses() const { return accesses_; }
    uint64_t accesses_after_death() const { return after_death_; }

private:
    void count(uint16_t port)
    {
        ++accesses_;
        if (!dead_ && (port == MBX_PORT_COMMAND || port == MBX_PORT_DATA) && dies_()) dead_ = true;
        if (dead_) ++after_death_;
    }
    PortIo* inner_;
    std::function<bool()> dies_;
    std::optional<DeadReads> reads_;
    bool dead_ = false;
    uint64_t accesses_ = 0;
    uint64_t after_death_ = 0;
};

class DeadChipTest : public AppTest {
protected:
    // True from page 100 on: its first chunk has reached the flash.
    std::function<bool()> from_page_100()
    {
        return [this] { return chip->counters().chunks_programmed > 100u * 16u; };
    }

    // Flashes the image; the exit code.
    int flash() { return run({write_file("image.bin", image)}); }

    // The job ended as a failure whose last line names what gave up.
    ::testing::AssertionResult ended_with_cause(const char* cause)
    {
        const std::string& out = console.out();
        const std::string ending = std::string("give up: ") + cause;
        const size_t at = out.rfind("give up: ");
        if (at == std::string::npos || !out.ends_with("\nflash progress fail\n") ||
            out.compare(at, ending.size(), ending) != 0)
            return ::testing::AssertionFailure() << "ended: " << out.substr(out.size() > 300 ? out.size() - 300 : 0);
        if (chip->counters().commands[MBX_CMD_FLASH_END] != 0)
            return ::testing::AssertionFailure() << "the end marker was sent";
        return ::testing::AssertionSuccess();
    }

    std::vector<uint8_t> image = make_image("1a0c");
};

// The ways a chip goes quiet, each from page 100 on: its mailbox reads 0xFF,
// it never acknowledges again, its input jams, it never puts out a byte.
TEST_F(DeadChipTest, ChipThatStopsAnsweringAtPage100EndsWithItsCause)
{
    struct Case {
        const char* name;
        std::function<void(sim::FaultPlan&)> fault; // nullptr: the ports read 0xFF
        const char* cause;
        uint64_t most_accesses_after_death;
    };
    const Case cases[] = {
        {"all 0xFF", nullptr, "the chip stopped answering: its mailbox did not move in 64 waits in a row",
         MAX_ACCESSES_AFTER_SILENCE},
        {"never ACK", [](sim::FaultPlan& p) { p.nack_probability = 1.0; },
         "the chip stopped answering: no ACK in 64 exchanges in a row", MAX_ACCESSES_AFTER_LAST_ACK},
        {"IBF stuck", [](sim::FaultPlan& p) { p.ibf_stuck = true; },
         "the chip stopped answering: its mailbox did not move in 64 waits in a row", MAX_ACCESSES_AFTER_SILENCE},
        {"OBF never set", [](sim::FaultPlan& p) { p.obf_never_set = true; },
         "the chip stopped answering: its mailbox did not move in 64 waits in a row", MAX_ACCESSES_AFTER_SILENCE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_chip({});
        std::function<bool()> dies = from_page_100();
        std::optional<DeadReads> reads = DeadReads{0xFF, 0xFF};
        if (c.fault) {
            // The chip's own fault, switched on at page 100.
            dies = [this, reached = from_page_100(), fault = c.fault] {
                if (!reached()) return false;
                fault(chip->plan());
                return true;
            };
            reads.reset();
        }
        DyingPort port(chip.get(), dies, reads);
        port_set_backend(&port);

        EXPECT_EQ(flash(), APP_EXIT_FLASH_FAILED);
        EXPECT_TRUE(ended_with_cause(c.cause));
        EXPECT_TRUE(port.dead());
        std::printf("%s: %llu port accesses after death\n", c.name,
                    static_cast<unsigned long long>(port.accesses_after_death()));
        EXPECT_LE(port.accesses_after_death(), c.most_accesses_after_death);
        EXPECT_LE(port.accesses(), MAX_ACCESSES_OF_A_RUN);
    }
}

// Whatever the two mailbox ports read once the chip is dead (every value of
// the data port with each combination of the two status bits the host
// tests), from the job's first exchange or from page 100 on: the job fails,
// names its cause and stays within the bounds.
TEST_F(DeadChipTest, EveryFixedPortReadingEndsTheJobWithinTheBounds)
{
    uint64_t most_after_death = 0;
    uint64_t most_in_a_run = 0;
    for (bool at_start : {true, false}) {
        for (unsigned status : {0x00u, 0x01u, 0x02u, 0x03u}) {
            for (unsigned data = 0; data <= 0xFF; ++data) {
                SCOPED_TRACE(testing::Message() << (at_start ? "from the start" : "from page 100") << ", status "
                                                << status << ", data " << data);
                use_chip({});
                std::function<bool()> dies = at_start ? std::function<bool()>([] { return true; }) : from_page_100();
                DyingPort port(chip.get(), dies, DeadReads{static_cast<uint8_t>(status), static_cast<uint8_t>(data)});
                port_set_backend(&port);

                ASSERT_EQ(flash(), APP_EXIT_FLASH_FAILED);
                ASSERT_EQ(chip->counters().commands[MBX_CMD_FLASH_END], 0u);
                // Without DBGR and follow mode the job ends at its setup,
                // silently; once it has begun it names what gave up.
                if (!at_start) {
                    ASSERT_TRUE(ended_with_cause(""));
                }
                most_after_death = std::max(most_after_death, port.accesses_after_death());
                most_in_a_run = std::max(most_in_a_run, port.accesses());
            }
        }
    }
    std::printf("dead chip: at most %llu port accesses after death, %llu in a whole run\n",
                static_cast<unsigned long long>(most_after_death), static_cast<unsigned long long>(most_in_a_run));
    EXPECT_LE(most_after_death, MAX_ACCESSES_AFTER_SILENCE);
    EXPECT_LE(most_in_a_run, MAX_ACCESSES_OF_A_RUN);
}

} // namespace
