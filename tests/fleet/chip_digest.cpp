// Prints what a simulated chip's state file holds, as the chip would show it:
// its modes and a digest of its flash, "erased" when every byte is 0xFF ("blank"
// when there is no state file: a blank chip).
// The fleet tests compare chips with it rather than the files' bytes, which
// change with every save (a compare enters and leaves DBGR, and each save
// carries its own number) while the chip stays the same.
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/sim_chip.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: chip_digest STATE_FILE\n");
        return 2;
    }
    sim::SimChip chip;
    std::string problem;
    switch (chip.load_state(argv[1], problem)) {
    case sim::StateLoad::Missing:
        std::printf("blank\n");
        return 0;
    case sim::StateLoad::Refused:
        std::printf("refused: %s\n", problem.c_str());
        return 0;
    case sim::StateLoad::Loaded:
        break;
    }
    // FNV-1a over the flash: enough to tell two flashes apart in a test.
    uint64_t digest = 14695981039346656037ull;
    bool erased = true;
    for (uint8_t byte : chip.flash()) {
        digest ^= byte;
        digest *= 1099511628211ull;
        erased = erased && byte == 0xFF;
    }
    std::printf("dbgr %d follow %d flash ", chip.in_dbgr() ? 1 : 0, chip.in_follow() ? 1 : 0);
    if (erased)
        std::printf("erased\n");
    else
        std::printf("%016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}
