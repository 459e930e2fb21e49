// The pause on Linux: the standard library's sleep.
#include <chrono>
#include <thread>

#include "port/clock_system.h"

void system_sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
