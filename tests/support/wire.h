// Decodes a recorded stream of port accesses into the mailbox traffic it
// carries, so that tests can compare requests and functions with the
// protocol tables instead of counting raw bytes.
#pragma once
#include <cstdint>
#include <ostream>
#include <vector>

#include "chip/mailbox.h"
#include "tests/support/recording_port.h"

struct WireEvent {
    uint8_t command;               // byte written to the command port
    uint8_t function = 0;          // for MBX_CMD_EXECUTE: the function code
    std::vector<uint8_t> request;  // for MBX_CMD_EXECUTE: the request staged before it
    bool operator==(const WireEvent&) const = default;
};

// Every command the host sent, in order; an execute carries the request that
// was staged just before it. MBX_CMD_WRITE_REQUEST is folded into the execute
// that follows it, and MBX_CMD_READ_REPLY is left out: it belongs to the
// execute before it, and tests count it on the wire where it matters.
inline std::vector<WireEvent> decode_wire(const std::vector<PortAccess>& accesses)
{
    std::vector<WireEvent> events;
    std::vector<uint8_t> staged;
    bool staging = false;
    int staging_left = -1; // -1: length byte not yet seen
    bool want_function = false;
    for (const auto& a : accesses) {
        if (!a.write) continue;
        if (a.port == MBX_PORT_COMMAND) {
            if (staging && staging_left == 0) staging = false;
            want_function = false;
            if (a.value == MBX_CMD_WRITE_REQUEST) {
                staging = true;
                staging_left = -1;
                staged.clear();
            } else if (a.value == MBX_CMD_EXECUTE) {
                staging = false;
                want_function = true;
            } else if (a.value != MBX_CMD_READ_REPLY) {
                events.push_back({a.value, 0, {}});
            }
        } else if (a.port == MBX_PORT_DATA) {
            if (want_function) {
                events.push_back({MBX_CMD_EXECUTE, a.value, staged});
                want_function = false;
            } else if (staging) {
                if (staging_left < 0) {
                    staging_left = a.value;
                } else if (staging_left > 0) {
                    staged.push_back(a.value);
                    --staging_left;
                }
            }
        }
    }
    return events;
}

inline void PrintTo(const WireEvent& e, std::ostream* os)
{
    *os << "{cmd " << std::hex << int(e.command);
    if (e.command == MBX_CMD_EXECUTE) {
        *os << " fn " << int(e.function) << " [";
        for (size_t i = 0; i < e.request.size(); ++i) *os << (i ? " " : "") << int(e.request[i]);
        *os << "]";
    }
    *os << "}" << std::dec;
}

inline WireEvent exec(uint8_t function, std::vector<uint8_t> request)
{
    return WireEvent{MBX_CMD_EXECUTE, function, std::move(request)};
}
