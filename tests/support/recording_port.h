// A PortIo that passes every access on to another backend (usually the
// simulated chip) and keeps each one, in order, for assertions on the wire.
#pragma once
#include <cstdint>
#include <vector>

#include "port/port_io.h"

struct PortAccess {
    uint16_t port;
    bool write;
    uint8_t value;
    bool operator==(const PortAccess&) const = default;
};

class RecordingPort final : public PortIo {
public:
    explicit RecordingPort(PortIo* inner) : inner_(inner) { accesses_.reserve(1 << 16); }

    uint8_t port_read(uint16_t port) override
    {
        uint8_t value = inner_ != nullptr ? inner_->port_read(port) : 0x00;
        accesses_.push_back({port, false, value});
        return value;
    }
    void port_write(uint16_t port, uint8_t value) override
    {
        if (inner_ != nullptr) inner_->port_write(port, value);
        accesses_.push_back({port, true, value});
    }

    const std::vector<PortAccess>& accesses() const { return accesses_; }
    void clear() { accesses_.clear(); }

    // The bytes written to one port, in order.
    std::vector<uint8_t> writes_to(uint16_t port) const
    {
        std::vector<uint8_t> out;
        for (const auto& a : accesses_)
            if (a.write && a.port == port) out.push_back(a.value);
        return out;
    }
    // Every access, read or write, that touched one port.
    size_t touches(uint16_t port) const
    {
        size_t n = 0;
        for (const auto& a : accesses_)
            if (a.port == port) ++n;
        return n;
    }

private:
    PortIo* inner_;
    std::vector<PortAccess> accesses_;
};
