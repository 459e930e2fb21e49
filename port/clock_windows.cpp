// The pause on Windows: one Sleep call per pause, through the call table.
// The standard library's sleep_for is no substitute: with mingw-w64's posix
// threads it becomes a timed wait on an event and never reaches Sleep.
#include "port/clock_system.h"
#include "port/windows_calls.h"

void system_sleep_ms(uint32_t ms) { windows_calls().sleep(ms); }
