// Page programming and verification on the simulated chip: which chunks go
// out for each case, the signature skip of page 0, and the compare results.
#include <gtest/gtest.h>

#include <cstring>

#include "chip/mailbox.h"
#include "chip/session.h"
#include "flash/follow.h"
#include "flash/page.h"
#include "tests/support/fixture.h"
#include "tests/support/wire.h"

namespace {

// Exercises page programming and verification on the simulated chip. PageTest's SetUp brings each
// test to DBGR and follow mode with writing enabled, fills the page buffer, and clears the wire.
// Its helpers build the expected requests: chunk sends CHUNK_SIZE bytes of the buffer from an
// offset behind 00 00, issue writes a command index to FF FE, address writes offset then page to
// FF FA, and status_read reads 00 00. The tests compare the decoded traffic and the simulated
// flash with these.
class PageTest : public ChipTest {
protected:
    void SetUp() override
    {
        ChipTest::SetUp();
        ready();
    }
    // DBGR, follow mode, writing enabled, a page buffer of distinct bytes.
    void ready()
    {
        ASSERT_TRUE(dbgr_enter());
        ASSERT_TRUE(follow_enter());
        ASSERT_TRUE(spi_write_enable());
        // XOR with 0x5A gives all 256 bytes distinct values, so a chunk taken from a wrong offset
        // cannot match.
        for (size_t i = 0; i < PAGE_SIZE; ++i) page_buffer()[i] = static_cast<uint8_t>(i ^ 0x5A);
        wire->clear();
    }
    std::vector<WireEvent> events() const { return decode_wire(wire->accesses()); }

    static WireEvent chunk(uint8_t offset)
    {
        std::vector<uint8_t> request = {0x00, 0x00};
        request.insert(request.end(), page_buffer() + offset, page_buffer() + offset + CHUNK_SIZE);
        return exec(MBX_FN_WRITE, request);
    }
    static WireEvent issue(uint8_t index) { return exec(MBX_FN_WRITE, {0xFF, 0xFE, index, 0x01}); }
    static WireEvent address(uint8_t page, uint8_t offset) { return exec(MBX_FN_WRITE, {0xFF, 0xFA, offset, page}); }
    static WireEvent status_read() { return exec(MBX_FN_READ, {0x00, 0x00}); }
};

// With the skip, page 0 goes out as chunks 0..48, a write disable and a write enable each checked
// by a status read, then a new address at 80 and chunks 80..240, which leaves bytes 64..79 at 0xFF
// in flash.
TEST_F(PageTest, PageZeroWithoutSignatureSkipsBytes64To79)
{
    ASSERT_TRUE(spi_program_page(0, true));
    std::vector<WireEvent> expected = {address(0, 0), issue(FLASH_IDX_PROGRAM)};
    for (int o : {0, 16, 32, 48}) expected.push_back(chunk(static_cast<uint8_t>(o)));
    expected.insert(expected.end(), {issue(FLASH_IDX_WRITE_DISABLE), issue(FLASH_IDX_READ_STATUS), status_read(),
                                     issue(FLASH_IDX_WRITE_ENABLE), issue(FLASH_IDX_READ_STATUS), status_read(),
                                     address(0, 80), issue(FLASH_IDX_PROGRAM)});
    for (int o = 80; o < 256; o += 16) expected.push_back(chunk(static_cast<uint8_t>(o)));
    EXPECT_EQ(events(), expected);

    for (size_t i = 0; i < PAGE_SIZE; ++i) {
        uint8_t want = i >= 64 && i < 80 ? 0xFF : page_buffer()[i];
        EXPECT_EQ(chip->flash()[i], want) << "byte " << i;
    }
    expect_no_violations();
}

TEST_F(PageTest, PageZeroWithSignatureWritesOnlyTheSignatureBlock)
{
    ASSERT_TRUE(spi_program_page(0, false));
    // Without the skip, page 0 writes only the 16 bytes at 64, and the rest of the page stays
    // 0xFF.
    EXPECT_EQ(events(), (std::vector<WireEvent>{address(0, 64), issue(FLASH_IDX_PROGRAM), chunk(64)}));
    for (size_t i = 0; i < PAGE_SIZE; ++i) {
        uint8_t want = i >= 64 && i < 80 ? page_buffer()[i] : 0xFF;
        EXPECT_EQ(chip->flash()[i], want) << "byte " << i;
    }
}

TEST_F(PageTest, LastPageIsTheSameWithEitherFlag)
{
    std::vector<WireEvent> expected = {address(255, 0), issue(FLASH_IDX_PROGRAM)};
    // A page other than 0 goes out as all 16 chunks from offset 0, whatever the flag.
    for (int o = 0; o < 256; o += 16) expected.push_back(chunk(static_cast<uint8_t>(o)));
    for (bool skip : {false, true}) {
        wire->clear();
        ASSERT_TRUE(spi_program_page(255, skip));
        EXPECT_EQ(events(), expected) << "skip_signature " << skip;
    }
    EXPECT_EQ(0, memcmp(chip->flash().data() + 255 * 256, page_buffer(), PAGE_SIZE));
}

TEST_F(PageTest, FailedChunkEndsTheCallWithoutWriteDisable)
{
    // A missing ACK partway through the chunks ends the call with false, and no write disable is
    // sent after it.
    chip->plan().nack.push_back({MBX_FN_WRITE, chip->counters().executes_by_function[MBX_FN_WRITE] + 5});
    EXPECT_FALSE(spi_program_page(7, true));
    auto ev = events();
    ASSERT_EQ(ev.size(), 5u); // address, issue, chunks 0..32, the chunk at 48 not acknowledged
    EXPECT_EQ(ev.back(), chunk(32));
}

TEST_F(PageTest, FailedSignatureSkipFinishesThePageWithTheSignatureBlock)
{
    // The write disable of the skip is not acknowledged: its issue request fails ten times.
    const uint32_t writes = chip->counters().executes_by_function[MBX_FN_WRITE];
    // After the address, the issue and the four chunks, WRITE executes 7..16 are the ten attempts
    // of the skip's write-disable issue.
    for (uint32_t n = 7; n <= 16; ++n) chip->plan().nack.push_back({MBX_FN_WRITE, writes + n});
    EXPECT_TRUE(spi_program_page(0, true));
    auto ev = events();
    std::vector<WireEvent> tail;
    for (int o = 64; o < 256; o += 16) tail.push_back(chunk(static_cast<uint8_t>(o)));
    ASSERT_GE(ev.size(), tail.size());
    // The page is then finished from offset 64, the signature block included, so the whole page
    // matches the buffer.
    EXPECT_EQ(std::vector<WireEvent>(ev.end() - static_cast<long>(tail.size()), ev.end()), tail);
    EXPECT_EQ(0, memcmp(chip->flash().data(), page_buffer(), PAGE_SIZE));
}

TEST_F(PageTest, VerifyStagesTwoBytesFirstThenEmptyRequests)
{
    ASSERT_TRUE(spi_program_page(9, true));
    ASSERT_TRUE(spi_write_disable());
    wire->clear();
    EXPECT_EQ(spi_verify_page(9, true), VERIFY_EQUAL);
    std::vector<WireEvent> expected = {address(9, 0), issue(FLASH_IDX_READ), exec(MBX_FN_FLASH_READ, {0x00, 0x00})};
    // Sixteen FLASH_READ requests of 16 bytes each read the page, and only the first carries 00
    // 00.
    for (int i = 1; i < 16; ++i) expected.push_back(exec(MBX_FN_FLASH_READ, {}));
    EXPECT_EQ(events(), expected);
    expect_no_violations();
}

// A page read for a back-up makes the same requests as a verification and
// hands back the page's bytes; a missing ACK fails it.
TEST_F(PageTest, ReadPageMakesTheVerifyRequestsAndReturnsTheFlashBytes)
{
    // 0x0600 is the first byte of page 6.
    for (size_t i = 0; i < PAGE_SIZE; ++i) chip->flash()[0x0600 + i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(spi_write_disable());
    wire->clear();
    uint8_t data[PAGE_SIZE] = {};
    EXPECT_TRUE(spi_read_page(6, data));
    std::vector<WireEvent> expected = {address(6, 0), issue(FLASH_IDX_READ), exec(MBX_FN_FLASH_READ, {0x00, 0x00})};
    for (int i = 1; i < 16; ++i) expected.push_back(exec(MBX_FN_FLASH_READ, {}));
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(0, memcmp(data, chip->flash().data() + 0x0600, PAGE_SIZE));
    expect_no_violations();

    // A missing ACK on the ninth FLASH_READ fails the read.
    chip->plan().nack.push_back({MBX_FN_FLASH_READ, chip->counters().executes_by_function[MBX_FN_FLASH_READ] + 9});
    EXPECT_FALSE(spi_read_page(6, data));
}

TEST_F(PageTest, VerifyResultsByWhereTheFlashDiffers)
{
    struct Case {
        uint8_t page;
        bool skip_signature;
        int differing_byte; // offset in the page whose flash byte differs, -1 for none
        uint8_t result;
    };
    const Case cases[] = {
        {5, true, -1, VERIFY_EQUAL},
        {5, true, 255, VERIFY_DIFFERENT},
        {5, false, 0, VERIFY_DIFFERENT},
        {0, true, 70, VERIFY_EQUAL},      // the signature block is read, not compared
        {0, true, 63, VERIFY_DIFFERENT},
        {0, false, 255, VERIFY_DIFFERENT},
        {0, false, 10, VERIFY_EQUAL},     // bytes before the signature block are not read again
        {0, false, 64, VERIFY_DIFFERENT},
    };
    for (const Case& c : cases) {
        use_chip(sim::FaultPlan{});
        ready();
        std::memcpy(chip->flash().data() + c.page * 256, page_buffer(), PAGE_SIZE);
        if (c.differing_byte >= 0) chip->flash()[c.page * 256 + c.differing_byte] ^= 0x01;
        ASSERT_TRUE(spi_write_disable());
        wire->clear();
        EXPECT_EQ(spi_verify_page(c.page, c.skip_signature), c.result)
            << "page " << int(c.page) << " skip " << c.skip_signature << " byte " << c.differing_byte;
        // Page 0 without the skip reads from 64 only: 192 bytes in 12 chunks, after the address
        // and issue requests.
        if (c.page == 0 && !c.skip_signature && c.result == VERIFY_EQUAL) {
            auto ev = events();
            ASSERT_EQ(ev.size(), 14u); // address 64, issue 19, 12 chunks
            EXPECT_EQ(ev[0], address(0, 64));
        }
    }
}

TEST_F(PageTest, VerifyWithoutAckMidPageIsNoAckEvenWhenEarlierBytesMatched)
{
    std::memcpy(chip->flash().data() + 3 * 256, page_buffer(), PAGE_SIZE);
    ASSERT_TRUE(spi_write_disable());
    // The eighth FLASH_READ gets no ACK, so the result is VERIFY_NO_ACK although the first seven
    // chunks matched.
    chip->plan().nack.push_back({MBX_FN_FLASH_READ, chip->counters().executes_by_function[MBX_FN_FLASH_READ] + 8});
    EXPECT_EQ(spi_verify_page(3, true), VERIFY_NO_ACK);
}

} // namespace
