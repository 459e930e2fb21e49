// Follow mode and the flash commands: the host drives the chip's SPI flash
// through the follow-mode registers 0xFFF8..0xFFFF and requests addressed
// 0x0000. Also the debug session that every job starts from, which leaves
// follow mode on its way (session_reestablish).
#pragma once
#include <cstdint>

// Flash command indices, written to 0xFFFE with the start flag in 0xFFFF.
constexpr uint8_t FLASH_IDX_READ_ID = 2;
constexpr uint8_t FLASH_IDX_WRITE_ENABLE = 4;
constexpr uint8_t FLASH_IDX_WRITE_DISABLE = 5;
constexpr uint8_t FLASH_IDX_SECTOR_ERASE = 6;
constexpr uint8_t FLASH_IDX_CHIP_ERASE = 7;
constexpr uint8_t FLASH_IDX_READ_STATUS = 9;
constexpr uint8_t FLASH_IDX_READ = 19;
constexpr uint8_t FLASH_IDX_PROGRAM = 22;

// Result codes of spi_read_id.
constexpr uint8_t SPI_ID_NO_ANSWER = 0;
constexpr uint8_t SPI_ID_OK = 1;
constexpr uint8_t SPI_ID_WRONG = 2;

// Largest number of erase polls of one erase. A real chip erase takes a few
// seconds; one poll is one register-read exchange (about 40 port accesses,
// 100..300 us through the driver), so this bound allows 10 s or more of
// polling and ends a chip that never finishes with false.
constexpr uint32_t SPI_ERASE_POLL_LIMIT = 100000;

// Starts flash command index. True on ACK within 10 attempts.
bool spi_issue(uint8_t index);
// Sets the flash address page * 256 + offset. True on ACK within 10 attempts.
bool spi_set_address(uint8_t page, uint8_t offset);
// Reads and prints the flash identification: SPI_ID_OK for FF FF FE,
// SPI_ID_WRONG for other bytes, SPI_ID_NO_ANSWER after 10 failed attempts.
uint8_t spi_read_id();
// Enters follow mode. True when entered and the identification was right.
bool follow_enter();
// Leaves follow mode. True when 0xFFFC bit 0 reads 0 afterwards.
bool follow_exit();
// True when the flash write-enable bit reads 1 afterwards.
bool spi_write_enable();
// True when the flash write-enable bit reads 0 afterwards.
bool spi_write_disable();
// Erases the whole flash. True when started and the erase poll saw it finish.
bool spi_chip_erase();
// Erases the 1 KB sector that holds flash address page * 256.
bool spi_sector_erase(uint8_t page);

// The debug session with follow mode off, as a job starts from and returns
// to: up to 3 attempts of dbgr_enter, follow_exit, chip_identify and
// chip_check_registers, each attempt stopping at the first that fails. True
// when one attempt got through all four.
bool session_reestablish();
