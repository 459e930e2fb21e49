// The answers that need no chip: --help/-h prints the usage text and
// --version/-V the program name and version. Each entry asks for them before
// anything else runs, so asking touches no console mode, driver, port or chip.
#pragma once

// True when an argument is --help, -h, --version or -V (the first such
// argument decides); the answer is then printed and the program ends with
// APP_EXIT_OK. program names the program in the answer; simulator adds the
// simulator's fault plan to the usage text.
bool app_answer_option(const char* program, int argc, char** argv, bool simulator = false);
