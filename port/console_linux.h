// The console on a Linux terminal: the screen clear and the cursor moves as
// ANSI escape sequences on the standard output.
#pragma once

// Installs the ANSI cursor when the standard output is a terminal. When it is
// redirected nothing is installed, so the file or pipe holds the messages alone.
// A closed pipe on the output never ends the program: SIGPIPE is ignored and
// the lines it could not take are lost.
void console_linux_install();
