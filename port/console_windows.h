// The console on Windows: the console calls of the standard output, the
// start-up clear through the command interpreter, and the debugger output.
#pragma once

// Makes the Windows console the output and cursor backend.
void windows_console_install();
