// The simulated chip's follow mode and flash: the NOR array's erase and
// program rules, the write-enable latch, erase polling, read and program
// pointers, the flash faults of the plan, and the host's own page
// operations running against it.
#include <algorithm>

#include "flash/follow.h"
#include "flash/page.h"
#include "tests/sim/sim_host.h"
#include "tests/support/fixture.h"

namespace {

using host::Bytes;

// In every flash test the chip starts in DBGR with follow mode on, because the flash commands need
// that state.
class SimFlash : public ChipTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, and start then drives the chip it leaves in place.
        ChipTest::SetUp();
        start();
    }
    // The chip in DBGR and follow mode, the state every flash command needs.
    void start()
    {
        // 0xAA is the answer to the enter-DBGR byte. Any other value stops the test before follow
        // mode is turned on.
        ASSERT_EQ(host::enter_dbgr(), 0xAA);
        ASSERT_TRUE(host::follow_on());
    }
    // A chip built by use_chip from a plan must go through start again before any flash command.
    void use(const sim::FaultPlan& plan)
    {
        use_chip(plan);
        start();
    }
    // value_or makes a status that could not be read show up as 0xEE. No test expects that value.
    uint8_t status() { return host::flash_status().value_or(0xEE); }
    // Gives direct access to the chip's array, so a test can set up or inspect bytes without
    // sending commands. Writes made this way are never reported to a listener.
    std::array<uint8_t, sim::SIM_FLASH_SIZE>& flash() { return chip->flash(); }
};

Bytes filled(size_t n, uint8_t value) { return Bytes(n, value); }

// Takes a by value and appends b to it, so both operands are left unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(SimFlash, FollowModeShowsInFfcAndTheIdentification)
{
    // While follow mode is on, register 0xFFFC reads 0x01.
    EXPECT_EQ(host::read_reg(0xFFFC), 0x01);
    ASSERT_TRUE(host::flash_command(2));
    ASSERT_EQ(host::exchange(MBX_FN_SPI_ID, {0x00, 0x00}), MBX_ACK);
    EXPECT_EQ(host::fetch_reply(), (Bytes{0xFF, 0xFF, 0xFE}));
    ASSERT_TRUE(host::follow_off());
    EXPECT_EQ(host::read_reg(0xFFFC), 0x00);
    EXPECT_FALSE(chip->in_follow());
    expect_no_violations();

    sim::FaultPlan plan;
    // The plan replaces the default identification FF FF FE with its own three bytes.
    // fffc_bit0_stuck keeps 0xFFFC reading 0x01 after follow mode is off, while in_follow reports
    // the true state.
    plan.spi_id = {0x12, 0x34, 0x56};
    plan.fffc_bit0_stuck = true;
    use(plan);
    ASSERT_TRUE(host::flash_command(2));
    ASSERT_EQ(host::exchange(MBX_FN_SPI_ID, {0x00, 0x00}), MBX_ACK);
    EXPECT_EQ(host::fetch_reply(), (Bytes{0x12, 0x34, 0x56}));
    ASSERT_TRUE(host::follow_off());
    EXPECT_EQ(host::read_reg(0xFFFC), 0x01) << "stuck bit";
    EXPECT_FALSE(chip->in_follow());
}

TEST_F(SimFlash, ProgrammingOnlyClearsBitsAndEraseSetsThemAgain)
{
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0100, filled(16, 0xF0)));
    ASSERT_TRUE(host::write_enable());
    // Programming ANDs into the array: 0xF0 & 0x3C = 0x30. The second 16 bytes were never
    // programmed, so they stay 0xFF.
    ASSERT_TRUE(host::program(0x0100, filled(16, 0x3C)));
    EXPECT_EQ(host::read_flash(0x0100, 2), filled(16, 0x30) + filled(16, 0xFF));

    ASSERT_TRUE(host::write_enable());
    // Index 7 is a chip erase, and it sets every byte of the array back to 0xFF.
    ASSERT_EQ(host::erase(7), 3u) << "the default plan keeps bit 4 set for 3 polls";
    EXPECT_TRUE(std::all_of(flash().begin(), flash().end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(chip->counters().chip_erases, 1u);
    expect_no_violations();
}

TEST_F(SimFlash, SectorEraseClearsTheKilobyteThatHoldsTheAddress)
{
    // Starting from all zeros, the erased bytes are easy to count.
    flash().fill(0x00);
    ASSERT_TRUE(host::flash_address(0x1234));
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::erase(6));
    // 0x1234 lies in the kilobyte 0x1000 to 0x13FF. Its neighbours 0x0FFF and 0x1400 stay 0, and
    // exactly 1024 bytes become 0xFF.
    for (size_t a : {0x0FFFu, 0x1400u}) EXPECT_EQ(flash()[a], 0x00) << a;
    for (size_t a : {0x1000u, 0x1234u, 0x13FFu}) EXPECT_EQ(flash()[a], 0xFF) << a;
    EXPECT_EQ(std::count(flash().begin(), flash().end(), 0xFF), 1024);
    EXPECT_EQ(chip->counters().sector_erases, 1u);
    expect_no_violations();
}

TEST_F(SimFlash, WriteEnableLatch)
{
    // Bit 1 is the write-enable latch. Index 4 sets it (0x02) and index 5 clears it.
    EXPECT_EQ(status(), 0x00);
    ASSERT_TRUE(host::write_enable());
    EXPECT_EQ(status(), 0x02);
    ASSERT_TRUE(host::flash_command(5));
    EXPECT_EQ(status(), 0x00);

    // Kept through one program command of a whole page, dropped when it ends.
    ASSERT_TRUE(host::write_enable());
    // A full page is 16 chunks of 16 bytes. The latch survives all of them, all 256 bytes land,
    // and the status afterwards shows the latch clear.
    ASSERT_TRUE(host::program(0x0200, filled(256, 0x5A)));
    EXPECT_EQ(std::count(flash().begin() + 0x200, flash().begin() + 0x300, 0x5A), 256);
    EXPECT_EQ(status(), 0x00);

    // Dropped when an erase finishes.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::erase(7));
    EXPECT_EQ(status(), 0x00);
    // The chip erase also undid the 0x5A page.
    EXPECT_EQ(flash()[0x200], 0xFF);
    expect_no_violations();
}

TEST_F(SimFlash, WithoutWriteEnableTheArrayIgnoresEraseAndProgram)
{
    sim::FaultPlan plan;
    // With write_enable_stuck_off, index 4 is accepted but the latch never sets, so the status
    // stays 0x00.
    plan.write_enable_stuck_off = true;
    use(plan);
    flash()[0x10] = 0xAB;
    ASSERT_TRUE(host::write_enable());
    EXPECT_EQ(status(), 0x00);
    // The erase is accepted but never runs, so no poll sees the busy bit.
    EXPECT_EQ(host::erase(7), 0u);
    EXPECT_TRUE(host::program(0x0000, filled(32, 0x00))) << "the data requests are still taken";
    EXPECT_EQ(flash()[0x10], 0xAB);
    EXPECT_EQ(flash()[0x00], 0xFF);
    // The chip records one violation per ignored command, in the order they were sent.
    EXPECT_EQ(chip->violations(),
              (std::vector<std::string>{"chip erase without write enable", "program command without write enable"}));
}

TEST_F(SimFlash, EraseBusyBitAndStatusBusyLastTheConfiguredPolls)
{
    // A plan sets exactly how many polls see the busy bit; 0 means the first poll already sees it
    // clear.
    for (uint32_t polls : {0u, 1u, 7u}) {
        sim::FaultPlan plan;
        plan.erase_busy_polls = polls;
        use(plan);
        ASSERT_TRUE(host::write_enable());
        EXPECT_EQ(host::erase(7), polls);
    }

    sim::FaultPlan plan;
    plan.erase_never_finishes = true;
    use(plan);
    flash()[0] = 0x00;
    ASSERT_TRUE(host::write_enable());
    // With erase_never_finishes the erase stays busy, so all 500 polls see bit 4 set and the host
    // gives up.
    EXPECT_EQ(host::erase(7, 500), std::nullopt);
    // 0x03 is the busy bit together with the write-enable latch.
    EXPECT_EQ(status(), 0x03) << "busy, and write enable not yet dropped";
    EXPECT_EQ(flash()[0], 0x00);
    // Polls and status reads during an erase are not violations. A read command (index 19) is,
    // which the next lines show.
    expect_no_violations();
    ASSERT_TRUE(host::flash_command(19));
    EXPECT_EQ(chip->violations().back(), "flash command 19 while an erase is running");
}

// A host that lost the answer to an erase poll starts its step again: write
// enable, arm, erase. The busy flash drops both commands, and the polls
// that follow see the first erase through.
TEST_F(SimFlash, AnEraseStepRunAgainWhileTheEraseRunsIsDroppedWithoutObjection)
{
    // Runs once as a sector erase (6) and once as a chip erase (7). Address 0 puts 0x0100 in the
    // erased sector and leaves 0x8000 outside it.
    for (uint8_t index : {uint8_t{6}, uint8_t{7}}) {
        sim::FaultPlan plan;
        plan.erase_busy_polls = 4;
        use(plan);
        flash()[0x0100] = 0x00;
        flash()[0x8000] = 0x00;
        ASSERT_TRUE(host::flash_address(0x0000));
        ASSERT_TRUE(host::write_enable());
        // With a limit of 1, the first busy poll ends the call with nullopt, which plays the part
        // of a lost answer. That leaves 3 of the 4 busy polls.
        EXPECT_EQ(host::erase(index, 1), std::nullopt) << "one poll, then the answer is lost";

        ASSERT_TRUE(host::write_enable());
        EXPECT_EQ(status(), 0x03) << "busy, the latch still set";
        // The repeated write enable and erase are dropped, counted as 2 in dropped_while_erasing.
        // The polls only see the first erase run out its remaining 3 busy polls.
        EXPECT_EQ(host::erase(index), 3u) << "the busy polls left of the first erase";
        EXPECT_EQ(flash()[0x0100], 0xFF);
        // Only the chip erase reaches 0x8000. The sector erase clears just 0x0000 to 0x03FF.
        EXPECT_EQ(flash()[0x8000], index == 7 ? 0xFF : 0x00);
        EXPECT_EQ(status(), 0x00) << "the erase dropped the latch";
        // However many times the step was sent, exactly one erase ran.
        EXPECT_EQ(chip->counters().chip_erases + chip->counters().sector_erases, 1u);
        EXPECT_EQ(chip->counters().dropped_while_erasing, 2u);
        expect_no_violations();
    }
}

TEST_F(SimFlash, ReadDataComesBackSixteenBytesAtATimeFromTheAddressSet)
{
    // 0xFFE0 plus 32 bytes reaches the end of the array, so the last two of four 16-byte chunks
    // must come from address 0.
    for (size_t i = 0; i < 32; ++i) flash()[0xFFE0 + i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 32; ++i) flash()[i] = static_cast<uint8_t>(0x80 + i);
    auto data = host::read_flash(0xFFE0, 4);
    ASSERT_TRUE(data);
    EXPECT_EQ(Bytes(data->begin(), data->begin() + 32), Bytes(flash().begin() + 0xFFE0, flash().end()));
    EXPECT_EQ(Bytes(data->begin() + 32, data->end()), Bytes(flash().begin(), flash().begin() + 32))
        << "the pointer wraps at the end of the array";
    // One chunk is counted for each FLASH_READ exchange.
    EXPECT_EQ(chip->counters().chunks_read, 4u);
    expect_no_violations();
}

TEST_F(SimFlash, CorruptProgramPageWritesOneWrongByteOnce)
{
    sim::FaultPlan plan;
    // Page 3 is address 0x0300. Only the byte at offset 0x41 is programmed with bit 0 flipped.
    plan.corrupt_program_page = 3;
    plan.corrupt_program_offset = 0x41;
    use(plan);
    Bytes page(256);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0300, page));
    Bytes got(flash().begin() + 0x300, flash().begin() + 0x400);
    for (size_t i = 0; i < 256; ++i) {
        EXPECT_EQ(got[i], i == 0x41 ? page[i] ^ 0x01 : page[i]) << i;
    }

    // After a sector erase the same page programs exactly, so the fault fires only once.
    ASSERT_TRUE(host::flash_address(0x0300));
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::erase(6));
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0300, page));
    EXPECT_EQ(Bytes(flash().begin() + 0x300, flash().begin() + 0x400), page);
}

TEST_F(SimFlash, CorruptSignatureReadbackFlipsOneReadOfTheProgrammedBlock)
{
    sim::FaultPlan plan;
    plan.corrupt_signature_readback_once = true;
    use(plan);
    // Reading the erased first 256 bytes, signature block included, does not use up the fault.
    EXPECT_EQ(host::read_flash(0x0000, 16), filled(256, 0xFF)) << "an erased signature block is not touched";

    Bytes block = {'K', 'X', 'R', 0, 0, 0, 0, 0, 0, 0, 0, 0, '1', '2', '3', '4'};
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0040, block));
    Bytes first = host::read_flash(0x0040, 1).value();
    // Once the block at 0x40 is programmed, the first read back returns its first byte XOR 0xFF
    // and the other 15 bytes as written.
    EXPECT_EQ(first[0], 'K' ^ 0xFF);
    EXPECT_EQ(Bytes(first.begin() + 1, first.end()), Bytes(block.begin() + 1, block.end()));
    // A second read gives the block as written, and the array itself still holds 'K'.
    EXPECT_EQ(host::read_flash(0x0040, 1), block);
    EXPECT_EQ(flash()[0x40], 'K');
}

// The host's own page operations against the model: page 0 without its
// signature block, then the block alone, must leave the flash equal to the
// page and satisfy both verifications, with no protocol violation.
// Keeps a copy of the flash each time the chip tells of a change.
class FlashCopies final : public sim::FlashListener {
public:
    // Keeps a reference to the chip, so the chip must outlive the listener.
    explicit FlashCopies(const sim::SimChip& chip) : chip_(chip) {}
    // Each notice copies the whole array, so each copy shows the flash as it stood at that moment.
    void flash_changed() override { copies.emplace_back(chip_.flash().begin(), chip_.flash().end()); }
    std::vector<Bytes> copies;

private:
    const sim::SimChip& chip_;
};

TEST_F(SimFlash, TheListenerHearsOfEveryChangeThatAFlashKeeps)
{
    FlashCopies heard(*chip);
    chip->set_flash_listener(&heard);
    auto now = [&] { return Bytes(flash().begin(), flash().end()); };
    // The fill goes straight to the array and is not heard, so the first copy comes from the
    // erase.
    flash().fill(0x00);

    // A chip erase: heard once, when it finishes.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::erase(7));
    ASSERT_EQ(heard.copies.size(), 1u);
    EXPECT_EQ(heard.copies.back(), filled(sim::SIM_FLASH_SIZE, 0xFF));

    // A page: heard with its last chunk, not before, and not again when its
    // program command ends.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::flash_address(0x0300));
    ASSERT_TRUE(host::flash_command(22));
    for (uint8_t chunk = 0; chunk < 16; ++chunk) {
        EXPECT_EQ(heard.copies.size(), 1u) << "before chunk " << int(chunk);
        // Each chunk is two zero bytes followed by 16 data bytes. The count must stay at 1 until
        // the sixteenth chunk is taken.
        ASSERT_EQ(host::exchange(MBX_FN_WRITE, Bytes{0x00, 0x00} + filled(16, chunk)), MBX_ACK);
    }
    ASSERT_EQ(heard.copies.size(), 2u);
    EXPECT_EQ(heard.copies.back(), now());
    ASSERT_TRUE(host::flash_command(5));
    EXPECT_EQ(heard.copies.size(), 2u);

    // The signature block: heard at once.
    ASSERT_TRUE(host::write_enable());
    // 64 is 0x0040, where the signature block lives. Its 16 bytes are heard as soon as they are
    // programmed.
    ASSERT_TRUE(host::program(64, filled(16, 0x4B)));
    ASSERT_EQ(heard.copies.size(), 3u);
    EXPECT_EQ(heard.copies.back(), now());

    // Part of a page: heard when its program command ends.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0500, filled(48, 0x11)));
    EXPECT_EQ(heard.copies.size(), 3u);
    // Index 5 ends this unfinished program command, and the 48 bytes are reported only then.
    ASSERT_TRUE(host::flash_command(5));
    ASSERT_EQ(heard.copies.size(), 4u);
    EXPECT_EQ(heard.copies.back(), now());

    // Without write enable the array takes nothing and nothing is heard.
    ASSERT_TRUE(host::program(0x0600, filled(256, 0x00)));
    ASSERT_TRUE(host::flash_command(5));
    EXPECT_EQ(heard.copies.size(), 4u);

    // A sector erase.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::flash_address(0x0300));
    ASSERT_TRUE(host::erase(6));
    ASSERT_EQ(heard.copies.size(), 5u);
    EXPECT_EQ(heard.copies.back(), now());

    // Part of a page whose program command a watchdog reset cuts off.
    ASSERT_TRUE(host::write_enable());
    ASSERT_TRUE(host::program(0x0700, filled(32, 0x22)));
    // The watchdog reset cuts the program command short, and the 32 bytes already taken are
    // reported at that point.
    ASSERT_TRUE(host::watchdog_reset());
    ASSERT_EQ(heard.copies.size(), 6u);
    EXPECT_EQ(heard.copies.back(), now());
    // The chip's own count of flash changes matches the six copies the listener made.
    EXPECT_EQ(chip->counters().flash_changes, 6u);
    EXPECT_EQ(chip->violations(), std::vector<std::string>{"program command without write enable"});
}

TEST_F(SimFlash, HostPageOperationsProgramAndVerifyPageZero)
{
    uint8_t* buffer = page_buffer();
    // Every byte gets a distinct pattern, so a misplaced chunk shows up as a mismatch.
    for (size_t i = 0; i < PAGE_SIZE; ++i) buffer[i] = static_cast<uint8_t>(i ^ 0xA5);
    ASSERT_TRUE(spi_write_enable());
    ASSERT_TRUE(spi_chip_erase());
    ASSERT_TRUE(spi_write_enable());
    // Called with true, the page programs everything except bytes 64 to 79, which the next line
    // checks are still erased.
    ASSERT_TRUE(spi_program_page(0, true));
    EXPECT_TRUE(std::all_of(flash().begin() + 64, flash().begin() + 80, [](uint8_t b) { return b == 0xFF; }));
    ASSERT_TRUE(spi_write_disable());
    EXPECT_EQ(spi_verify_page(0, true), VERIFY_EQUAL);

    ASSERT_TRUE(spi_write_enable());
    // Programming with false then fills in the signature block, since ANDing into 0xFF bytes
    // leaves the rest as they were.
    ASSERT_TRUE(spi_program_page(0, false));
    ASSERT_TRUE(spi_write_disable());
    EXPECT_EQ(spi_verify_page(0, false), VERIFY_EQUAL);
    // After both passes the first 256 bytes of flash equal the buffer.
    EXPECT_EQ(Bytes(flash().begin(), flash().begin() + 256), Bytes(buffer, buffer + PAGE_SIZE));
    expect_no_violations();
}

} // namespace
