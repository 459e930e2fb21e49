/*
 * Sends each pause to the Clock set by clock_set, or to the platform's real sleep when none is
 * set.
 */
#include "port/clock.h"

#include "port/clock_system.h"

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
    system_sleep_ms(ms);
}
