// The one function through which every pause of the tool passes. Real sleep
// by default (port/clock_system.h: Sleep on Windows, the standard library's
// sleep on Linux); tests install a virtual clock that records and returns at
// once.
#pragma once
#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep_ms(uint32_t ms) = 0;
};

// nullptr restores the real clock.
void clock_set(Clock* clock);

// Pauses the calling thread for ms milliseconds.
void sleep_ms(uint32_t ms);
