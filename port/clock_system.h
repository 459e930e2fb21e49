// The real pause behind the clock seam, one backend per platform:
// clock_linux.cpp (the standard library's sleep) and clock_windows.cpp (Sleep).
#pragma once
#include <cstdint>

// Pauses the calling thread for ms milliseconds.
void system_sleep_ms(uint32_t ms);
