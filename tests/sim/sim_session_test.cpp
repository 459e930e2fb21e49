// The simulated chip's debug session: DBGR and the chip IDs, the checked
// registers, the watchdog reset sequence, the firmware version loaded from
// flash, and the reset faults of the plan.
#include <cstring>
#include <functional>

#include "tests/sim/sim_host.h"
#include "tests/support/fixture.h"

namespace {

using host::Bytes;

// Page 0 bytes 64..79 of an image: the signature and the version characters.
void put_signature_block(sim::SimChip& chip, const char sig[3], const char version[4])
{
    // Copies 3 signature bytes to offset 64 and 4 version characters to offset 76, with no
    // terminators; the rest of page 0 keeps its bytes.
    std::memcpy(chip.flash().data() + 64, sig, 3);
    std::memcpy(chip.flash().data() + 76, version, 4);
}

class SimSession : public ChipTest {
protected:
    // Reset by watchdog while in DBGR, then leave DBGR: what the host does to
    // start the firmware now in flash.
    void reset_and_leave()
    {
        // ASSERT inside this helper only returns from the helper, so callers keep running after a
        // failed step.
        ASSERT_EQ(host::enter_dbgr(), 0xAA);
        ASSERT_TRUE(host::watchdog_reset());
        ASSERT_TRUE(host::leave_dbgr());
    }
};

// The ID registers read 0x00 outside DBGR and 0x59/0x37 inside; a write to them is acknowledged
// but changes nothing.
TEST_F(SimSession, DbgrShowsInTheChipIds)
{
    EXPECT_FALSE(chip->in_dbgr());
    EXPECT_EQ(host::read_reg(0xFFC0), 0x00);
    EXPECT_EQ(host::enter_dbgr(), 0xAA);
    EXPECT_EQ(host::read_reg(0xFFC0), 0x59);
    EXPECT_EQ(host::read_reg(0xFFC1), 0x37);
    EXPECT_TRUE(host::write_reg(0xFFC0, {0x00})) << "the IDs are read-only";
    EXPECT_EQ(host::read_reg(0xFFC0), 0x59);
    EXPECT_TRUE(host::leave_dbgr());
    EXPECT_FALSE(chip->in_dbgr());
    EXPECT_EQ(host::read_reg(0xFFC1), 0x00);
    expect_no_violations();

    sim::FaultPlan plan;
    plan.dbgr_answer_override = true;
    plan.dbgr_answer = 0x55;
    use_chip(plan);
    EXPECT_EQ(host::enter_dbgr(), 0x55);
    // An overridden answer makes enter_dbgr return that byte, and the chip stays out of DBGR.
    EXPECT_FALSE(chip->in_dbgr()) << "any answer but 0xAA means the chip did not halt";
}

// In the healthy case, writing 0xFF gives 0xE5 back from 0xFF88, then 0xEF there once 0xFFE1 is
// written, 0x3C from 0xFFE0 and 0x00 from 0xFFD3; each override changes only its own register, and
// a stuck bit 6 of SMSR reads 0x40.
TEST_F(SimSession, CheckedRegistersReadWhatTheHostExpectsUnlessOverridden)
{
    struct Case {
        const char* name;
        std::function<void(sim::FaultPlan&)> plan;
        uint8_t ff88_after_ff88, ff88_after_ffe1, ffe0, smsr;
    };
    const Case cases[] = {
        {"healthy", [](sim::FaultPlan&) {}, 0xE5, 0xEF, 0x3C, 0x00},
        {"ff88", [](sim::FaultPlan& p) { p.ff88_override_enabled = true; p.ff88_value_override = 0x00; }, 0x00, 0x00,
         0x3C, 0x00},
        {"ffe0", [](sim::FaultPlan& p) { p.ffe0_override_enabled = true; p.ffe0_value_override = 0xFF; }, 0xE5, 0xEF,
         0xFF, 0x00},
        {"smsr", [](sim::FaultPlan& p) { p.smsr_bit6_stuck = true; }, 0xE5, 0xEF, 0x3C, 0x40},
    };
    for (const Case& c : cases) {
        sim::FaultPlan plan;
        c.plan(plan);
        use_chip(plan);
        SCOPED_TRACE(c.name);
        host::enter_dbgr();
        ASSERT_TRUE(host::write_reg(0xFF88, {0xFF}));
        EXPECT_EQ(host::read_reg(0xFF88), c.ff88_after_ff88);
        ASSERT_TRUE(host::write_reg(0xFFE1, {0xFF}));
        EXPECT_EQ(host::read_reg(0xFF88), c.ff88_after_ffe1);
        ASSERT_TRUE(host::write_reg(0xFFE0, {0xFF}));
        EXPECT_EQ(host::read_reg(0xFFE0), c.ffe0);
        EXPECT_EQ(host::read_reg(0xFFD3), c.smsr);
        expect_no_violations();
    }
}

// The watchdog fires only on the five writes in this order, with the two unlock bytes in one write
// to 0xFFFE; 0x77 lacks bit 7 of the required 0xF7. A second unlock restarts the sequence, so the
// repeated start still counts once.
TEST_F(SimSession, OnlyTheWholeSequenceInOrderFiresTheWatchdog)
{
    using Steps = std::vector<std::pair<uint16_t, Bytes>>;
    const Bytes unlock = {0x1E, 0xD4};
    struct Case {
        const char* name;
        Steps steps;
        uint32_t resets;
    };
    const Case cases[] = {
        {"complete", {{0xFFFE, unlock}, {0xFFD1, {0x60}}, {0xFFE0, {0xFF}}, {0xFFD3, {0x10}}, {0xFFE1, {0xF7}}}, 1},
        {"no unlock", {{0xFFD1, {0x60}}, {0xFFE0, {0xFF}}, {0xFFD3, {0x10}}, {0xFFE1, {0xF7}}}, 0},
        {"unlock split", {{0xFFFE, {0x1E}}, {0xFFFF, {0xD4}}, {0xFFD1, {0x60}}, {0xFFE0, {0xFF}}, {0xFFD3, {0x10}},
                          {0xFFE1, {0xFF}}}, 0},
        {"out of order", {{0xFFFE, unlock}, {0xFFE0, {0xFF}}, {0xFFD1, {0x60}}, {0xFFD3, {0x10}}, {0xFFE1, {0xF7}}}, 0},
        {"ffe1 bits missing", {{0xFFFE, unlock}, {0xFFD1, {0x60}}, {0xFFE0, {0xFF}}, {0xFFD3, {0x10}}, {0xFFE1, {0x77}}},
         0},
        {"a second unlock starts it over",
         {{0xFFFE, unlock}, {0xFFD1, {0x60}}, {0xFFFE, unlock}, {0xFFD1, {0x60}}, {0xFFE0, {0xFF}}, {0xFFD3, {0x10}},
          {0xFFE1, {0xF7}}},
         1},
    };
    for (const Case& c : cases) {
        use_chip({});
        SCOPED_TRACE(c.name);
        host::enter_dbgr();
        // Follow mode is turned on first so the test can show that a reset ends it while a failed
        // sequence leaves it on.
        ASSERT_TRUE(host::follow_on());
        for (const auto& [address, data] : c.steps) ASSERT_TRUE(host::write_reg(address, data));
        EXPECT_EQ(chip->counters().watchdog_resets, c.resets);
        EXPECT_TRUE(chip->in_dbgr()) << "a reset leaves the chip halted";
        EXPECT_EQ(chip->in_follow(), c.resets == 0) << "and ends follow mode";
    }
}

TEST_F(SimSession, TheVersionAfterResetComesFromTheImageInFlash)
{
    struct Case {
        const char* sig;
        const char* version;
        std::optional<uint16_t> expected;
    };
    // The four characters are read as hex digits in either case, any other character counting as
    // 0: "012z" gives 0x0120. The lowercase signature is not taken as firmware.
    const Case cases[] = {
        {"KXR", "1A0c", 0x1A0C},
        {"KXR", "012z", 0x0120}, // a non-hexadecimal character counts as 0
        {"KXR", "zzzz", 0x0000},
        {"KXR", "fF09", 0xFF09},
        {"kxr", "1A0c", std::nullopt}, // no firmware: the version function is not answered
    };
    for (const Case& c : cases) {
        use_chip({});
        SCOPED_TRACE(c.version);
        put_signature_block(*chip, c.sig, c.version);
        reset_and_leave();
        EXPECT_EQ(host::version(), c.expected);
        // version_queries counts only answered queries, so a missing firmware leaves it at 0.
        EXPECT_EQ(chip->counters().version_queries, c.expected ? 1u : 0u);
        expect_no_violations();
    }
}

// The running version is taken from flash only at power-on or when DBGR is left after a watchdog
// reset; flash changed in between is not seen until then.
TEST_F(SimSession, TheRunningFirmwareChangesOnlyAtAReset)
{
    put_signature_block(*chip, "KXR", "0101");
    chip->power_on();
    EXPECT_EQ(host::version(), 0x0101);
    put_signature_block(*chip, "KXR", "0202");
    EXPECT_EQ(host::version(), 0x0101) << "new flash, old firmware";
    ASSERT_EQ(host::enter_dbgr(), 0xAA);
    EXPECT_EQ(host::version(), std::nullopt) << "a halted chip does not answer";
    ASSERT_TRUE(host::watchdog_reset());
    EXPECT_EQ(host::version(), std::nullopt) << "still halted until DBGR is left";
    ASSERT_TRUE(host::leave_dbgr());
    EXPECT_EQ(host::version(), 0x0202);
    expect_no_violations();
}

TEST_F(SimSession, VersionAndDbgrFaultsCountResets)
{
    struct Case {
        const char* name;
        std::function<void(sim::FaultPlan&)> plan;
        // Per reset-and-leave cycle: still in DBGR afterwards, version answered.
        std::vector<std::pair<bool, std::optional<uint16_t>>> cycles;
    };
    // With image "1234", a version that does not match is answered as 0x1235. A still-in-DBGR
    // cycle answers no version, and 0xFFC0 reads 0x59.
    const Case cases[] = {
        {"healthy", [](sim::FaultPlan&) {}, {{false, 0x1234}, {false, 0x1234}}},
        {"never matches", [](sim::FaultPlan& p) { p.version_never_matches = true; }, {{false, 0x1235}, {false, 0x1235}}},
        {"matches from the 3rd reset", [](sim::FaultPlan& p) { p.version_matches_after_resets = 3; },
         {{false, 0x1235}, {false, 0x1235}, {false, 0x1234}}},
        {"first 2 resets stay in DBGR", [](sim::FaultPlan& p) { p.still_in_dbgr_resets = 2; },
         {{true, std::nullopt}, {true, std::nullopt}, {false, 0x1234}}},
    };
    for (const Case& c : cases) {
        sim::FaultPlan plan;
        c.plan(plan);
        use_chip(plan);
        put_signature_block(*chip, "KXR", "1234");
        for (size_t i = 0; i < c.cycles.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << c.name << ", cycle " << i + 1);
            reset_and_leave();
            EXPECT_EQ(chip->in_dbgr(), c.cycles[i].first);
            // 0xFFC0 doubles as a DBGR probe: 0x59 while halted, 0x00 while running.
            EXPECT_EQ(host::read_reg(0xFFC0), c.cycles[i].first ? 0x59 : 0x00);
            EXPECT_EQ(host::version(), c.cycles[i].second);
        }
        expect_no_violations();
    }
}

// A leave before any reset works normally. After two resets in a row, only the first leave is
// swallowed; of the three leave_dbgr calls, two take effect and count in dbgr_exits, and one
// counts as ignored.
TEST_F(SimSession, StillInDbgrCountsOnlyExitsThatFollowAReset)
{
    sim::FaultPlan plan;
    plan.still_in_dbgr_resets = 1;
    use_chip(plan);
    host::enter_dbgr();
    ASSERT_TRUE(host::leave_dbgr());
    EXPECT_FALSE(chip->in_dbgr()) << "no reset yet";
    host::enter_dbgr();
    // Two resets in a row, as after a chip erase and again after the last page.
    ASSERT_TRUE(host::watchdog_reset());
    ASSERT_TRUE(host::watchdog_reset());
    ASSERT_TRUE(host::leave_dbgr());
    EXPECT_TRUE(chip->in_dbgr()) << "the first exit after a reset is swallowed";
    ASSERT_TRUE(host::leave_dbgr());
    EXPECT_FALSE(chip->in_dbgr()) << "a second exit after the same reset works";
    EXPECT_EQ(chip->counters().ignored_dbgr_exits, 1u);
    EXPECT_EQ(chip->counters().dbgr_exits, 2u);
}

} // namespace
