// The console on a Linux terminal: the screen clear and the cursor moves as
// ANSI escape sequences on the standard output.
#pragma once

// Installs the ANSI cursor when the standard output is a terminal. When it is
// redirected nothing is installed, so the file or pipe holds the messages alone.
void console_linux_install();
