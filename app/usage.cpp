/*
 * Answers the help and version options without touching the chip. app_answer_option walks the
 * arguments after the program name. option_of sorts each one into Help, Version or None by exact
 * string match, and the first Help or Version it finds decides. Help prints the synopsis, the
 * fixed body and, for the simulator only, its fault plan. Version prints the program name with
 * VERSION_STRING.
 */
#include "app/usage.h"

#include <cstring>

#include "app/app.h"
#include "port/console.h"

namespace {

// None covers every argument that is neither option, so an image path or a mode code is simply
// passed over by the scan.
enum class Option : uint8_t { None, Help, Version };

// The comparison is exact and case-sensitive: "--HELP", "-hv" or "help" all give None. Both
// spellings of an option map to the same value.
Option option_of(const char* argument)
{
    if (strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0) return Option::Help;
    if (strcmp(argument, "--version") == 0 || strcmp(argument, "-V") == 0) return Option::Version;
    return Option::None;
}

// The mode codes, the exit codes and the simulator's state file as the
// program has them; the manual page says the same at length.
constexpr const char* USAGE_BODY =
    "Flash tool for the 5937 embedded controller: flashes the controller's 64 KB\n"
    "SPI flash through the x86 I/O ports (configuration pair 0x2E/0x2F or\n"
    "0x4E/0x4F, mailbox on 0x6E/0x6A), reports its state, runs single steps.\n"
    "\n"
    "  (no argument)  status query: chip ID, registers and the running firmware\n"
    "                 version, or \"Still in DBGR\"\n"
    "  IMAGE          flash job: load and check the 65,536-byte image IMAGE, erase\n"
    "                 the flash, program and verify all 256 pages, reset the chip\n"
    "                 and check that it runs the image's version\n"
    "  IMAGE CODE     one step or one job, chosen by CODE (an exact match; any\n"
    "                 other code does nothing):\n"
    "    00      enter DBGR, the controller's debug mode\n"
    "    01      identify the chip\n"
    "    02      status query\n"
    "    03      enter follow mode (the host drives the SPI flash)\n"
    "    04      leave follow mode\n"
    "    05      reset the chip through its watchdog\n"
    "    06      read the SPI flash ID\n"
    "    07      leave DBGR\n"
    "    fls     flash job, as with IMAGE alone\n"
    "    read    read all 65,536 bytes of the flash into IMAGE, a new file (an\n"
    "            existing file is never overwritten)\n"
    "    verify  load the image IMAGE, read the whole flash and compare; writes\n"
    "            nothing\n"
    "  three or more arguments: nothing after the start-up lines\n"
    "  -h, --help     print this text; nothing else runs\n"
    "  -V, --version  print the program name and version; nothing else runs\n"
    "\n"
    "Exit status:\n"
    "  0  the status query, a single step, an unknown code, three or more\n"
    "     arguments, or a job that ended with \"flash progress success\",\n"
    "     \"flash read success\" or \"flash verify equal\"\n"
    "  1  chip ID 0x0000 (\"Error: IO Initialize Fail!!!!\", also when there is\n"
    "     no port access) or 0xFFFF (\"Error: ID Fail!!!!\"), or another run holds\n"
    "     the chip (nothing was done)\n"
    "  2  a flash, read or verify job that did not succeed: the image was refused,\n"
    "     the job could not start, or it ended with \"flash progress fail\",\n"
    "     \"flash read fail\" or \"flash verify fail\"\n"
    "  3  verify: the flash differs from the image (\"flash verify differs\")\n"
    "\n"
    "Port access needs root (CAP_SYS_RAWIO) on Linux and an administrator on\n"
    "Windows. flash5937-sim is the same program on a simulated chip, whose flash\n"
    "and modes live in the file flash5937-sim.state in the current directory.\n"
    "The manual page flash5937(1) says more.\n";

// The simulator's fault plan for rehearsals, after the body in its usage.
constexpr const char* SIM_FAULTS_USAGE =
    "\n"
    "Rehearsing a faulty chip (flash5937-sim only): FLASH5937_SIM_FAULTS in the\n"
    "environment takes a comma-separated list of faults for the simulated chip:\n"
    "  nack=P           each exchange loses its ACK with chance P (0 to 1, or a\n"
    "                   percentage such as 10%)\n"
    "  seed=N           the seed of the chance draws (default 1)\n"
    "  latency=MIN-MAX  each handshake takes MIN to MAX extra status reads\n"
    "                   (latency=N: exactly N; at most 1000000)\n"
    "  die=N            after its first N exchanges the chip answers no function\n"
    "The faults are named on the standard error at the start, and what was\n"
    "injected and the chip's protocol objections at the end. A malformed or\n"
    "unknown entry is refused with exit code 1 before anything runs.\n"
    "Example: FLASH5937_SIM_FAULTS=nack=0.10,seed=7 flash5937-sim IMAGE\n";

// program fills both synopsis lines. The fault plan is appended after the body only when simulator
// is true, so the ordinary program's text never names FLASH5937_SIM_FAULTS.
void print_usage(const char* program, bool simulator)
{
    out_printf("Usage: %s [IMAGE [CODE]]\n", program);
    // The second newline leaves a blank line between the synopsis and the body.
    out_printf("       %s --help | -h | --version | -V\n\n", program);
    out_text(USAGE_BODY);
    if (simulator) out_text(SIM_FAULTS_USAGE);
}

} // namespace

// The first matching argument wins, wherever it stands. For example, "IMAGE -V --help" reaches -V
// at index 2 before --help at index 3, so only the version line is printed. An unmatched argument
// never stops the scan.
bool app_answer_option(const char* program, int argc, char** argv, bool simulator)
{
    // Index 0 is skipped because it holds the program's own path. With argc of 0 or 1 the loop
    // runs zero times and the result is false.
    for (int i = 1; i < argc; ++i) {
        const Option option = option_of(argv[i]);
        if (option == Option::Help) {
            print_usage(program, simulator);
            return true;
        }
        if (option == Option::Version) {
            // The version line uses the program name it was given, so each entry point answers
            // under its own name.
            out_printf("%s %s\n", program, VERSION_STRING);
            return true;
        }
    }
    // False means nothing was printed and no argument was claimed as an option.
    return false;
}
