// Programming and verifying one 256-byte flash page from the page buffer, in
// 16-byte chunks, with the signature block of page 0 left out or handled alone.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t PAGE_SIZE = 256;
constexpr size_t CHUNK_SIZE = 16;
constexpr uint8_t SIGNATURE_OFFSET = 64; // signature block: page 0 bytes 64..79
constexpr uint8_t SIGNATURE_END = 80;

// Result codes of spi_verify_page.
constexpr uint8_t VERIFY_NO_ACK = 0;
constexpr uint8_t VERIFY_EQUAL = 1;
constexpr uint8_t VERIFY_DIFFERENT = 2;

// The process-wide 256-byte page buffer that the caller fills before
// programming or verifying a page.
uint8_t* page_buffer();

// Programs page from the page buffer. True when every data request was acknowledged.
bool spi_program_page(uint8_t page, bool skip_signature);
// Reads page back and compares it with the page buffer: VERIFY_EQUAL,
// VERIFY_DIFFERENT on the first difference, VERIFY_NO_ACK on a missing ACK.
uint8_t spi_verify_page(uint8_t page, bool skip_signature);
// Reads the 256 bytes of page into data with the same requests as
// spi_verify_page. True when every request was acknowledged.
bool spi_read_page(uint8_t page, uint8_t* data);
