// A clock that records every pause and returns at once.
#pragma once
#include <cstdint>
#include <numeric>
#include <vector>

#include "port/clock.h"

class VirtualClock final : public Clock {
public:
    void sleep_ms(uint32_t ms) override
    {
        pauses_.push_back(ms);
        // now_ms_ is the sum of every pause since the last clear: sleeps of 5 and 20 ms give
        // now_ms() 25, with no real time passing.
        now_ms_ += ms;
    }
    const std::vector<uint32_t>& pauses() const { return pauses_; }
    uint64_t now_ms() const { return now_ms_; }
    // Empties the pause list and sets the virtual time back to zero; ChipTest::use_chip calls it
    // for each fresh chip.
    void clear()
    {
        pauses_.clear();
        now_ms_ = 0;
    }

private:
    std::vector<uint32_t> pauses_;
    uint64_t now_ms_ = 0;
};
