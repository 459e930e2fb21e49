#include "port/clock.h"

#include <chrono>
#include <thread>

namespace {
Clock* current_clock = nullptr;
}

void clock_set(Clock* clock) { current_clock = clock; }

void sleep_ms(uint32_t ms)
{
    if (current_clock != nullptr) {
        current_clock->sleep_ms(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
