// One run at a time on the machine's chip. Two runs would share one mailbox
// and interleave their requests, so a run holds a machine-wide lock from
// before its first port access until it ends: a file locked with flock on
// Linux, a named mutex on Windows. A run that finds it held stops at once;
// it never waits.
#pragma once

#if defined(_WIN32)
// Shared by every session of the machine.
inline constexpr char RUN_LOCK_NAME[] = "Global\\flash5937";
#else
inline constexpr char RUN_LOCK_NAME[] = "/run/lock/flash5937.lock";
#endif

// Takes the lock called name for the rest of the process and records program
// (with the process ID) as its holder. False when another run holds it or it
// cannot be taken: one line on the standard error then says which and why,
// and nothing else has been done.
bool run_lock_take(const char* name, const char* program);
