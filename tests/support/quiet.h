// Seams that do nothing, for measurements and checks where neither the pauses
// nor the printed lines are what is looked at.
#pragma once
#include <cstddef>
#include <cstdint>

#include "port/clock.h"
#include "port/console.h"

class NoPauseClock final : public Clock {
public:
    void sleep_ms(uint32_t) override {}
};

class SilentOutput final : public ConsoleOutput {
public:
    void write(ConsoleStream, const char*, size_t) override {}
};
