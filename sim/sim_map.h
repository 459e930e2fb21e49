// The simulated 5937's datasheet in constants: its ports, the mailbox status
// bits and command set, the function codes, the register map and the flash
// geometry. Kept apart from the host's headers: the chip side states them on
// its own, so a wrong constant on either side shows as a failed exchange.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// Ports the chip decodes. Reads of any other port see the idle bus.
constexpr uint16_t PORT_CONFIG_A = 0x2E; // Super I/O index port (data port +1)
constexpr uint16_t PORT_CONFIG_B = 0x4E;
constexpr uint16_t PORT_MBX_DATA = 0x6A;
constexpr uint16_t PORT_MBX_COMMAND = 0x6E;
constexpr uint8_t BUS_IDLE = 0xFF;

// Configuration indexes of the chip ID.
constexpr uint8_t CONFIG_CHIP_ID_HIGH = 0x20;
constexpr uint8_t CONFIG_CHIP_ID_LOW = 0x21;

// Mailbox status register (read at the command port).
constexpr uint8_t STATUS_OBF = 0x01; // a byte waits at the data port
constexpr uint8_t STATUS_IBF = 0x02; // the host's last byte is not taken yet

// Mailbox commands.
constexpr uint8_t CMD_EXECUTE = 0x70;
constexpr uint8_t CMD_WRITE_REQUEST = 0x71;
constexpr uint8_t CMD_READ_REPLY = 0x72;
constexpr uint8_t CMD_ENTER_DBGR = 0x73;
constexpr uint8_t CMD_FLASH_BEGIN = 0x75;
constexpr uint8_t CMD_FLASH_END = 0x76;

// Functions run by CMD_EXECUTE on the staged request.
constexpr uint8_t FN_WRITE = 0x00;
constexpr uint8_t FN_READ = 0x01;
constexpr uint8_t FN_VERSION = 0x02;
constexpr uint8_t FN_SPI_ID = 0x03;
constexpr uint8_t FN_FLASH_READ = 0x10;

constexpr uint8_t ACK = 0xCC;
constexpr uint8_t STATUS_REJECTED = 0x00; // the chip's own status for a function it did not carry out
constexpr uint8_t DBGR_ANSWER = 0xAA;
constexpr uint8_t VERSION_REQUEST = 0xB6;
constexpr uint8_t REPLY_FILLER = 0x00;    // bytes past the real reply when the count says more

constexpr size_t MAX_REQUEST = 18;    // longest request the chip takes
constexpr size_t HOST_REPLY_CAP = 32; // reply bytes the host fetches with an OBF wait each
constexpr size_t MAX_VIOLATION_TEXTS = 4096;

// Register file 0xFF00..0xFFFF; the address 0x0000 selects flash data.
constexpr uint16_t DATA_ADDRESS = 0x0000;
constexpr uint16_t REGISTER_BASE = 0xFF00;
constexpr uint16_t REG_FF88 = 0xFF88;
constexpr uint16_t REG_CHIP_MAIN = 0xFFC0;
constexpr uint16_t REG_CHIP_SUB = 0xFFC1;
constexpr uint16_t REG_SCSR = 0xFFC3;
constexpr uint16_t REG_DBGR_CONTROL = 0xFFC4;
constexpr uint16_t REG_FFD1 = 0xFFD1;
constexpr uint16_t REG_SMSR = 0xFFD3;
constexpr uint16_t REG_FFE0 = 0xFFE0;
constexpr uint16_t REG_FFE1 = 0xFFE1;
constexpr uint16_t REG_FOLLOW_KEY_LOW = 0xFFF8;
constexpr uint16_t REG_FOLLOW_KEY_HIGH = 0xFFF9;
constexpr uint16_t REG_FLASH_ADDRESS_LOW = 0xFFFA;
constexpr uint16_t REG_FLASH_ADDRESS_HIGH = 0xFFFB;
constexpr uint16_t REG_FOLLOW_STATUS = 0xFFFC;
constexpr uint16_t REG_FLASH_INDEX = 0xFFFE;
constexpr uint16_t REG_FLASH_CONTROL = 0xFFFF;

// Register values.
constexpr uint8_t CHIP_MAIN_DBGR = 0x59;   // ChipMain while the firmware is halted
constexpr uint8_t CHIP_SUB_DBGR = 0x37;
constexpr uint8_t CHIP_ID_RUNNING = 0x00;  // both IDs while the firmware runs
constexpr uint8_t SCSR_VALUE = 0x00;
constexpr uint8_t SMSR_BUSY = 0x40;        // bit 6: not ready for the watchdog reset
constexpr uint8_t DBGR_LEAVE = 0x10;       // written to 0xFFC4
constexpr uint8_t FF88_FROM_FF88 = 0xE5;   // 0xFF88 bits that show what was written to it
constexpr uint8_t FF88_FROM_FFE1 = 0x0F;   // 0xFF88 bits that show what was written to 0xFFE1
constexpr uint8_t FFE0_WRITABLE = 0x38;    // 0xFFE0 bits that keep what was written
constexpr uint8_t FFE0_FIXED = 0x04;       // 0xFFE0 bit that always reads 1
constexpr uint8_t UNLOCK_FFFE = 0x1E;
constexpr uint8_t UNLOCK_FFFF = 0xD4;
constexpr uint8_t WDT_FFD1 = 0x60;
constexpr uint8_t WDT_FFE0 = 0xFF;
constexpr uint8_t WDT_SMSR = 0x10;
constexpr uint8_t WDT_FFE1_BITS = 0xF7;
constexpr uint8_t FOLLOW_ON_F8 = 0x69;
constexpr uint8_t FOLLOW_ON_F9 = 0xC3;
constexpr uint8_t FOLLOW_STATUS_ON = 0x01; // 0xFFFC bit 0
constexpr uint8_t FLASH_START = 0x01;      // 0xFFFF: start flag, or erase arm when written alone
constexpr uint8_t FLASH_ERASE_BUSY = 0x10; // 0xFFFF bit 4 while an erase runs

// Flash command indices.
constexpr uint8_t IDX_READ_ID = 2;
constexpr uint8_t IDX_WRITE_ENABLE = 4;
constexpr uint8_t IDX_WRITE_DISABLE = 5;
constexpr uint8_t IDX_SECTOR_ERASE = 6;
constexpr uint8_t IDX_CHIP_ERASE = 7;
constexpr uint8_t IDX_READ_STATUS = 9;
constexpr uint8_t IDX_READ = 19;
constexpr uint8_t IDX_PROGRAM = 22;

// Flash status (the reply of a status read).
constexpr uint8_t FLASH_STATUS_BUSY = 0x01;
constexpr uint8_t FLASH_STATUS_WRITE_ENABLE = 0x02;

// Flash geometry and the image fields the firmware loader looks at.
constexpr size_t CHUNK = 16;
constexpr size_t PAGE_BYTES = 256;
constexpr uint16_t SECTOR_SIZE = 1024;
constexpr size_t SIGNATURE_START = 64; // "KXR" at 64..66
constexpr size_t VERSION_START = 76;   // four hexadecimal digits at 76..79
constexpr uint16_t STALE_VERSION_FLIP = 0x0001; // a stale firmware reports the version with bit 0 flipped

} // namespace sim
