#include "flash/page.h"

#include <cstring>

#include "chip/mailbox.h"
#include "flash/follow.h"

namespace {

uint8_t page_data[PAGE_SIZE];

// Programming and reading start at the signature block when page 0 is asked
// for with its signature; everywhere else at the page's first byte.
uint8_t start_offset(uint8_t page, bool skip_signature)
{
    return page == 0 && !skip_signature ? SIGNATURE_OFFSET : 0;
}

// Sends the 16 page-buffer bytes at offset as one program-data request.
bool program_chunk(uint8_t offset)
{
    uint8_t* request = mbx_request_buffer();
    request[0] = 0x00;
    request[1] = 0x00;
    memcpy(request + 2, page_data + offset, CHUNK_SIZE);
    mbx_write_request(request, 2 + CHUNK_SIZE);
    return mbx_execute(MBX_FN_WRITE) == MBX_ACK;
}

// Stops the program command after the chunk at 48 and starts a new one at 80,
// so that the signature block of page 0 stays erased. True when all of it worked.
bool skip_signature_block()
{
    return spi_write_disable() && spi_write_enable() && spi_set_address(0, SIGNATURE_END) &&
           spi_issue(FLASH_IDX_PROGRAM) && program_chunk(SIGNATURE_END);
}

// Reads page from offset to its end, one 16-byte chunk at a time, handing
// each chunk to take_chunk(offset, bytes), which returns false to stop at a
// difference: VERIFY_EQUAL when every chunk was taken, VERIFY_DIFFERENT when
// take_chunk stopped, VERIFY_NO_ACK on a request without ACK.
template <typename TakeChunk> uint8_t read_page_chunks(uint8_t page, uint8_t offset, TakeChunk take_chunk)
{
    if (!spi_set_address(page, offset)) return VERIFY_NO_ACK;
    if (!spi_issue(FLASH_IDX_READ)) return VERIFY_NO_ACK;
    uint8_t* request = mbx_request_buffer();
    uint8_t length = 2; // the first read of a run carries the address bytes, later ones are empty
    do {
        request[0] = 0x00;
        request[1] = 0x00;
        mbx_write_request(request, length);
        length = 0;
        if (mbx_execute(MBX_FN_FLASH_READ) != MBX_ACK) return VERIFY_NO_ACK;
        mbx_read_reply();
        if (!take_chunk(offset, mbx_reply_buffer())) return VERIFY_DIFFERENT;
        offset = static_cast<uint8_t>(offset + CHUNK_SIZE);
    } while (offset != 0); // the offset is 8 bits wide: the page ends when it wraps
    return VERIFY_EQUAL;
}

} // namespace

uint8_t* page_buffer() { return page_data; }

bool spi_program_page(uint8_t page, bool skip_signature)
{
    uint8_t offset = start_offset(page, skip_signature);
    if (!spi_set_address(page, offset)) return false;
    if (!spi_issue(FLASH_IDX_PROGRAM)) return false;
    // The offset is 8 bits wide: the page is done when it wraps to 0.
    do {
        if (!program_chunk(offset)) return false;
        offset = static_cast<uint8_t>(offset + CHUNK_SIZE);
        if (page == 0 && !skip_signature) return true; // the signature block alone
        if (page == 0 && skip_signature && offset == SIGNATURE_OFFSET) {
            // When the skip fails the page goes on at 64, signature block included.
            if (skip_signature_block()) offset = SIGNATURE_END + CHUNK_SIZE;
        }
    } while (offset != 0);
    return true;
}

uint8_t spi_verify_page(uint8_t page, bool skip_signature)
{
    return read_page_chunks(page, start_offset(page, skip_signature), [&](uint8_t offset, const uint8_t* chunk) {
        const bool compared = !(page == 0 && skip_signature && offset == SIGNATURE_OFFSET);
        return !compared || memcmp(chunk, page_data + offset, CHUNK_SIZE) == 0;
    });
}

bool spi_read_page(uint8_t page, uint8_t* data)
{
    return read_page_chunks(page, 0, [data](uint8_t offset, const uint8_t* chunk) {
        memcpy(data + offset, chunk, CHUNK_SIZE);
        return true;
    }) == VERIFY_EQUAL;
}
