// The program: start-up, chip probe and argument dispatch, over the port,
// clock and console seams and the platform's start-up steps.
#pragma once
#include <cstdint>

// The program's version: the project version of the build, which the
// packages carry too.
constexpr const char* VERSION_STRING = F5937_VERSION;

// Exit codes of the program.
constexpr int APP_EXIT_OK = 0;
constexpr int APP_EXIT_CHIP_ID = 1;   // chip ID 0x0000 or 0xFFFF
constexpr int APP_EXIT_IN_USE = 1;    // another run holds the chip (port/run_lock.h)
constexpr int APP_EXIT_FLASH_FAILED = 2;    // a flash job that did not end with "flash progress success\n",
                                            // or a read job whose flash could not be read
constexpr int APP_EXIT_DIFFERS = 3;         // "verify": the flash differs from the image
constexpr int APP_EXIT_NO_STREAMS = 1;      // started without a standard stream and the null device could
                                            // not be opened in its place: nothing ran

// Runs the program once on the command line; the process exit code.
int app_main(int argc, char** argv);
// True when app_main runs a flash job on these arguments (an image alone, or
// an image and "fls"): its exit code APP_EXIT_OK then means that the job
// ended with "flash progress success\n".
bool app_runs_flash_job(int argc, char** argv);
