// The program's start-up and dispatch, run in process on the simulated chip:
// what it prints, what it sends on the wire, and its exit code.
#include <regex>

#include "port/port_linux.h"
#include "tests/app/app_fixture.h"

namespace {

// --- Start-up --------------------------------------------------------------

TEST_F(AppTest, StartUpClearsTwiceAroundTheCleanupThenOpensAndPutsTheBannerOnRowsZeroAndOne)
{
    // The cleanup hook prints a marker, so the transcript shows it falling between the first two
    // clears and before the second.
    test_startup().cleanup = [] { out_text("Delete Registry!\n"); };
    // The open hook prints its own marker and returns 0; the run goes on to the probe and the
    // banner, while a nonzero return ends it with the IO error, as the tests below show.
    test_startup().open = [] {
        out_text("[open]");
        return 0;
    };

    EXPECT_EQ(run({"image.bin", "04"}), APP_EXIT_OK); // 04 prints nothing
    // Expected order: the shell clear, a clear, the cleanup text, a second clear, the open marker,
    // the cursor sent to row 0 column 0, and only then the two banner lines.
    EXPECT_EQ(console.transcript(),
              std::string("<shell-clear><clear>Delete Registry!\n<clear>[open]<cursor 0,0>") + BANNER);
    // Each hook runs exactly once per run.
    EXPECT_EQ(test_startup().cleanup_calls, 1);
    EXPECT_EQ(test_startup().open_calls, 1);
}

// One chip ID case: the ID the simulated chip answers with, whether the port open fails, and the
// whole standard output expected.
struct IdCase {
    const char* name;
    uint16_t chip_id;
    bool no_device;
    const char* printed;
};
// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class ChipIdTest : public AppTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(ChipIdTest, StopsWithExitCodeOneBeforeTheDispatch)
{
    sim::FaultPlan plan;
    plan.chip_id = GetParam().chip_id;
    use_chip(plan);
    // The open hook drops the port backend and reports failure, so the run stops as it would with
    // no port at all.
    if (GetParam().no_device) {
        test_startup().open = [] {
            port_set_backend(nullptr);
            return 1;
        };
    }

    EXPECT_EQ(run({}), APP_EXIT_CHIP_ID);
    EXPECT_EQ(console.out(), GetParam().printed);
    EXPECT_TRUE(console.cursor_moves().empty());
    // No debug lines and no access to 0x6E or 0x6A, the chip's mailbox, show the run stopped
    // before the dispatch.
    EXPECT_TRUE(console.debug_lines().empty()); // the dispatch never ran
    EXPECT_EQ(wire->touches(0x6E) + wire->touches(0x6A), 0u);
}

// ID 0x0000 stops before the address line, while 0xFFFF prints the address line and then the ID
// error.
INSTANTIATE_TEST_SUITE_P(Ids, ChipIdTest,
                         ::testing::Values(IdCase{"id_0000", 0x0000, false, "Error: IO Initialize Fail!!!!\n"},
                                           IdCase{"id_ffff", 0xFFFF, false, "Address 0x2E : 0xFFFF\nError: ID Fail!!!!\n"},
                                           IdCase{"no_device", 0x5937, true, "Error: IO Initialize Fail!!!!\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(AppTest, LinuxPortAccessRefusedEndsWithTheIoErrorAfterOneLineOnStderr)
{
    // A device path in the test's own directory that does not exist, so opening it is refused as
    // well.
    const std::string absent = (dir / "no-port-device").string();
    test_startup().open = [absent] {
        // The first member is a function with ioperm's parameters that returns -1 every time; the
        // second is the absent path.
        const LinuxPortOptions refused = {[](unsigned long, unsigned long, int) { return -1; }, absent.c_str()};
        return linux_port_open(refused) == LinuxPortRoute::None ? 1 : 0;
    };
    EXPECT_EQ(run({}), APP_EXIT_CHIP_ID);
    // Closes the port opened inside the hook once the run is over.
    linux_port_close();
    EXPECT_EQ(console.out(), "Error: IO Initialize Fail!!!!\n");
    // Each parenthesised reason is matched as any text without a closing parenthesis.
    EXPECT_TRUE(std::regex_match(console.err(), std::regex("Port access needs root \\(CAP_SYS_RAWIO\\): ioperm refused "
                                                           "\\([^)]*\\), open .*no-port-device refused \\([^)]*\\); "
                                                           "every port reads 0x00\n")))
        << console.err();
}

// --- Configuration-port probe ------------------------------------------------

struct ProbeCase {
    const char* name;
    uint16_t answering_port;
    uint16_t chip_id;
    const char* address_line;
    std::vector<PortAccess> config_wire; // every access to 0x2E, 0x2F, 0x4E, 0x4F, in order
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public AppTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ChoosesThePairWhoseIdHasTheChipsHighNibble)
{
    sim::FaultPlan plan;
    plan.config_port = GetParam().answering_port;
    plan.chip_id = GetParam().chip_id;
    use_chip(plan);

    // A code outside the table runs nothing, so only the probe and the ID read reach the
    // configuration ports.
    EXPECT_EQ(run({"image.bin", "unknown"}), APP_EXIT_OK);
    EXPECT_EQ(console.out(), std::string(GetParam().address_line) + "Flash 5937 Utility Version :  6.13.3.0\n");
    std::vector<PortAccess> config_wire;
    // Keeps only the two configuration pairs, so other port traffic cannot change the comparison.
    for (const PortAccess& access : wire->accesses())
        if (access.port == 0x2E || access.port == 0x2F || access.port == 0x4E || access.port == 0x4F)
            config_wire.push_back(access);
    EXPECT_EQ(config_wire, GetParam().config_wire);
    expect_no_violations();
}

// Names for the write flag of PortAccess, so each table below reads as a trace of {port, write,
// value}.
constexpr bool W = true, R = false;

// In second_pair, 0x2F reads 0xFF, whose high nibble 0xF0 is not 0x50, so 0x4E is tried; its 0x59
// has it. After choosing, index 0x20 then 0x21 give the high and low ID bytes.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ProbeTest,
    ::testing::Values(
        // 0x2F answers: 0x4E/0x4F are never touched; index 0x20 is read twice.
        ProbeCase{"first_pair", 0x2E, 0x5937, "Address 0x2E : 0x5937\n",
                  {{0x2E, W, 0x20}, {0x2F, R, 0x59}, {0x2E, W, 0x20}, {0x2F, R, 0x59}, {0x2E, W, 0x21}, {0x2F, R, 0x37}}},
        ProbeCase{"second_pair", 0x4E, 0x5937, "Address 0x4E : 0x5937\n",
                  {{0x2E, W, 0x20}, {0x2F, R, 0xFF}, {0x4E, W, 0x20}, {0x4F, R, 0x59}, {0x4E, W, 0x20}, {0x4F, R, 0x59},
                   {0x4E, W, 0x21}, {0x4F, R, 0x37}}},
        // Neither high nibble is 0x50: the first pair, whatever ID it gives.
        ProbeCase{"fallback", 0x2E, 0x1234, "Address 0x2E : 0x1234\n",
                  {{0x2E, W, 0x20}, {0x2F, R, 0x12}, {0x4E, W, 0x20}, {0x4F, R, 0xFF}, {0x2E, W, 0x20}, {0x2F, R, 0x12},
                   {0x2E, W, 0x21}, {0x2F, R, 0x34}}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Dispatch ------------------------------------------------------------------

TEST_F(AppTest, NoArgumentQueriesTheRunningVersionWithoutAnImage)
{
    const std::vector<uint8_t> image = make_image("2b3d");
    // The image is copied straight into the flash, and power_on then starts the chip on it.
    std::copy(image.begin(), image.end(), chip->flash().begin());
    chip->power_on();

    EXPECT_EQ(run({}), APP_EXIT_OK);
    EXPECT_EQ(console.debug_lines(), std::vector<std::string>{" Parameters 0\n"});
    // The two version bytes are printed, then joined into the four-digit version.
    EXPECT_TRUE(std::regex_match(after_banner(), std::regex("SCSR [0-9a-f]+\nSMSR [0-9a-f]+\nversion 2b 3d 2b3d\n")))
        << after_banner();
    expect_no_violations();
}

TEST_F(AppTest, StatusQueryOnAChipStillInDbgrSaysSoAndQueriesNoVersion)
{
    // Code 00 leaves the chip in DBGR; the console is reset so that only the second run's output
    // is checked.
    EXPECT_EQ(run({"image.bin", "00"}), APP_EXIT_OK);
    console.reset();
    EXPECT_EQ(run({}), APP_EXIT_OK);
    EXPECT_TRUE(std::regex_match(after_banner(),
                                 std::regex("ChipMain 59 ChipSub 37 SCSR [0-9a-f]+\nSMSR [0-9a-f]+\nStill in DBGR\n")))
        << after_banner();
    // A chip in DBGR is sent no version query, function 0x02.
    EXPECT_EQ(chip->counters().executes_by_function[0x02], 0u);
}

// Every mode code, one after the other on one chip, as a technician would
// step through a flash by hand. The image file is never looked at.
struct Step {
    const char* code;
    const char* printed; // a regular expression for what follows the banner
};

TEST_F(AppTest, EveryModeCodeRunsItsOneOperationAndEndsWithExitCodeZero)
{
    const std::vector<uint8_t> image = make_image("1a0c");
    std::copy(image.begin(), image.end(), chip->flash().begin());
    chip->power_on();
    // The order matters: 00 enters DBGR, 03 enters follow mode, 04 leaves it, 05 ends with one
    // watchdog reset, 07 leaves DBGR, and 02 runs last. In 02's expected output 0x0c shows as a
    // lone c, while the four-digit version keeps the zero.
    const Step steps[] = {
        {"00", ""},
        {"01", "chip id : 5937\n"},
        {"03", "SPI ID ff ff fe\n"},
        {"06", "SPI ID ff ff fe\n"},
        {"04", ""},
        {"05", "(SMSR [0-9a-f]+)+WDT "},
        {"07", "exit dbgr \n"},
        {"02", "SCSR [0-9a-f]+\nSMSR [0-9a-f]+\nversion 1a c 1a0c\n"},
    };
    for (const Step& step : steps) {
        console.reset();
        // The image path does not exist, yet every code succeeds.
        EXPECT_EQ(run({"no-such-image.bin", step.code}), APP_EXIT_OK) << step.code;
        EXPECT_TRUE(std::regex_match(after_banner(), std::regex(step.printed)))
            << step.code << ": " << after_banner();
        EXPECT_EQ(console.debug_lines(), std::vector<std::string>{" Parameters 2\n"}) << step.code;
        const std::string code = step.code;
        if (code == "00") {
            EXPECT_TRUE(chip->in_dbgr());
        } else if (code == "03") {
            EXPECT_TRUE(chip->in_follow());
        } else if (code == "04") {
            EXPECT_FALSE(chip->in_follow());
        } else if (code == "07") {
            EXPECT_FALSE(chip->in_dbgr());
        }
    }
    EXPECT_EQ(chip->counters().watchdog_resets, 1u);
    EXPECT_EQ(console.err(), "");
    expect_no_violations();
}

TEST_F(AppTest, CodesOutsideTheTableAndThreeArgumentsRunNothing)
{
    // A different case, a trailing space, one digit, three digits, an empty code, 08 past the
    // table, and a third argument.
    const std::vector<std::vector<std::string>> runs = {
        {"image.bin", "FLS"}, {"image.bin", "fls "}, {"image.bin", "0"}, {"image.bin", "000"},
        {"image.bin", ""},    {"image.bin", "08"},   {"image.bin", "00", "extra"},
    };
    for (const auto& arguments : runs) {
        console.reset();
        wire->clear();
        EXPECT_EQ(run(arguments), APP_EXIT_OK);
        EXPECT_EQ(console.out(), BANNER);
        EXPECT_EQ(wire->touches(0x6E) + wire->touches(0x6A), 0u) << "the chip's mailbox was used";
        // With three arguments not even the parameter count is printed.
        const std::vector<std::string> debug =
            arguments.size() == 3 ? std::vector<std::string>{} : std::vector<std::string>{" Parameters 2\n"};
        EXPECT_EQ(console.debug_lines(), debug);
    }
}

// --- Image files that end the flash job before the chip is touched ----------

struct ImageCase {
    const char* name;
    size_t size;         // bytes of a demonstration image to write; 0: no file
    const char* signature;
    const char* printed; // after the banner; %s is the path
    const char* err;     // on the standard error; %s is the path
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class RefusedImageTest : public AppTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(RefusedImageTest, EndsTheJobBeforeTheJobMarkerWithExitCodeTwo)
{
    const ImageCase& c = GetParam();
    std::string path = (dir / "image.bin").string();
    if (c.size > 0) {
        std::vector<uint8_t> bytes = make_image();
        // The demonstration image is cut short or padded with zeros to the case's size.
        bytes.resize(c.size, 0x00);
        std::copy(c.signature, c.signature + 3, bytes.begin() + 64);
        write_file("image.bin", bytes);
    }
    char printed[512];
    // Puts the image path in place of %s in both expected texts.
    snprintf(printed, sizeof printed, c.printed, path.c_str());
    char err[512];
    snprintf(err, sizeof err, c.err, path.c_str());

    // Only the image path is given, so the flash job runs; it counts one parameter.
    EXPECT_EQ(run({path}), APP_EXIT_FLASH_FAILED);
    EXPECT_EQ(after_banner(), printed);
    EXPECT_EQ(console.err(), err);
    EXPECT_EQ(console.debug_lines(), std::vector<std::string>{" Parameters 1\n"});
    EXPECT_EQ(wire->touches(0x6E) + wire->touches(0x6A), 0u) << "something was sent to the chip";
}

// A missing file's stdout message has no newline. A wrong signature is shown in hex and as text.
// 66 bytes stop short of byte 66. 65,537 bytes is one more than the flash.
INSTANTIATE_TEST_SUITE_P(
    Images, RefusedImageTest,
    ::testing::Values(
        ImageCase{"missing_file", 0, "", "Unable to open fi_input %s",
                  "Unable to open fi_input %s: No such file or directory\n"},
        ImageCase{"lower_case_signature", 65536, "kxr", "Bin file error\n",
                  "Image file %s has 0x6B 0x78 0x72 (\"kxr\") at bytes 64..66, not the signature \"KXR\"\n"},
        ImageCase{"too_short_for_a_signature", 66, "KXR", "Bin file error\n",
                  "Image file %s holds 66 bytes, too few for the signature \"KXR\" at bytes 64..66\n"},
        ImageCase{"longer_than_the_flash", 65537, "KXR", "Image file %s is longer than the 65536 bytes of the flash\n",
                  "Image file %s is longer than the 65536 bytes of the flash\n"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
