// A small host for driving the simulated chip in tests: the real mailbox
// transport underneath, with one-line helpers for registers, follow mode and
// the flash commands, so that a test reads as the story it checks.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "chip/mailbox.h"

namespace host {

using Bytes = std::vector<uint8_t>;

// Stages request and runs function on it; the chip's status byte.
inline uint8_t exchange(uint8_t function, const Bytes& request)
{
    mbx_write_request(request.data(), static_cast<uint8_t>(request.size()));
    return mbx_execute(function);
}

// Fetches the reply: the bytes the count announced (at most 32).
inline Bytes fetch_reply()
{
    uint8_t count = mbx_read_reply();
    return Bytes(mbx_reply_buffer(), mbx_reply_buffer() + count);
}

inline uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
inline uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Writes data to the registers from address upwards in one request.
inline bool write_reg(uint16_t address, const Bytes& data)
{
    Bytes request{hi(address), lo(address)};
    request.insert(request.end(), data.begin(), data.end());
    return exchange(MBX_FN_WRITE, request) == MBX_ACK;
}

inline std::optional<uint8_t> read_reg(uint16_t address)
{
    if (exchange(MBX_FN_READ, {hi(address), lo(address)}) != MBX_ACK) return std::nullopt;
    return fetch_reply().at(0);
}

// 0x73 and its answer.
inline uint8_t enter_dbgr()
{
    mbx_send_command(MBX_CMD_ENTER_DBGR);
    return mbx_read_data();
}

inline bool leave_dbgr() { return write_reg(0xFFC4, {0x10}); }
inline bool follow_on() { return write_reg(0xFFF8, {0x69, 0xC3}); }
inline bool follow_off() { return write_reg(0xFFF8, {0x00, 0x00}); }
inline bool flash_command(uint8_t index) { return write_reg(0xFFFE, {index, 0x01}); }
inline bool flash_address(uint16_t address) { return write_reg(0xFFFA, {lo(address), hi(address)}); }
inline bool unlock() { return write_reg(0xFFFE, {0x1E, 0xD4}); }

// Flash status after index 9: bit 1 write enable, bit 0 busy.
inline std::optional<uint8_t> flash_status()
{
    if (!flash_command(9)) return std::nullopt;
    return read_reg(0x0000);
}

inline bool write_enable() { return flash_command(4); }

// Arms and starts an erase (index 6 or 7), then polls 0xFFFF until bit 4
// clears; the number of polls that saw it set, or nullopt after limit polls.
inline std::optional<uint32_t> erase(uint8_t index, uint32_t limit = 100)
{
    if (!write_reg(0xFFFF, {0x01}) || !flash_command(index)) return std::nullopt;
    for (uint32_t busy = 0; busy < limit; ++busy) {
        auto v = read_reg(0xFFFF);
        if (!v) return std::nullopt;
        if ((*v & 0x10) == 0) return busy;
    }
    return std::nullopt;
}

// Programs data (a multiple of 16 bytes) from address in one program command.
inline bool program(uint16_t address, const Bytes& data)
{
    if (!flash_address(address) || !flash_command(22)) return false;
    for (size_t at = 0; at < data.size(); at += 16) {
        Bytes request{0x00, 0x00};
        request.insert(request.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 16));
        if (exchange(MBX_FN_WRITE, request) != MBX_ACK) return false;
    }
    return true;
}

// Reads chunks x 16 bytes from address in one read command.
inline std::optional<Bytes> read_flash(uint16_t address, size_t chunks)
{
    if (!flash_address(address) || !flash_command(19)) return std::nullopt;
    Bytes out;
    for (size_t i = 0; i < chunks; ++i) {
        if (exchange(MBX_FN_FLASH_READ, i == 0 ? Bytes{0x00, 0x00} : Bytes{}) != MBX_ACK) return std::nullopt;
        Bytes chunk = fetch_reply();
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// The full watchdog reset sequence, each step one exchange.
inline bool watchdog_reset()
{
    return unlock() && write_reg(0xFFD1, {0x60}) && write_reg(0xFFE0, {0xFF}) && write_reg(0xFFD3, {0x10}) &&
           write_reg(0xFFE1, {0xF7});
}

// The running version, or nullopt when the version function was not acknowledged.
inline std::optional<uint16_t> version()
{
    if (exchange(MBX_FN_VERSION, {0xB6}) != MBX_ACK) return std::nullopt;
    Bytes reply = fetch_reply();
    return static_cast<uint16_t>(reply.at(0) << 8 | reply.at(1));
}

} // namespace host
