// The simulator program's port layer: a simulated chip in place of the real
// one, its flash and modes kept in a file in the current directory between runs.
#pragma once

constexpr const char* SIM_STATE_FILE = "flash5937-sim.state";

// Loads the chip from the state file, or starts a blank chip when there is
// none, and says on the standard error that the program simulates and where
// the state lives.
void sim_chip_prepare();
// Writes the chip back to the state file; false when it cannot be written.
bool sim_chip_keep();
