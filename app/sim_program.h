// The simulator program's port layer: a simulated chip in place of the real
// one, its flash and modes kept in a state file between runs.
#pragma once

constexpr const char* SIM_STATE_FILE = "flash5937-sim.state";

// Runs the program once on a simulated chip kept in the state file at
// state_path:
// - follows state_path through its symbolic links once, at the start; the
//   file they lead to (existing or not) is the state file below, so that
//   saves replace the target and the links stay; links that cannot be
//   followed (a loop) are named and the run ends with exit code 1;
// - takes an exclusive lock on state_path + ".lock" for the whole run; when
//   another run holds it, says which process and ends with exit code 1;
// - loads the chip from the file, or starts a blank chip when there is none;
//   a file that cannot be read or does not check out is named with what is
//   wrong, left untouched, and the run ends with exit code 1;
// - runs the program, saving the chip each time its flash or its modes
//   (DBGR, follow mode) change, and once more, synced, at the end when
//   anything changed; a flash job that printed
//   "flash progress success" but whose final state could not be saved ends
//   with exit code 2.
// Says on the standard error that it simulates and where the state lives.
// The process exit code.
int sim_program_run(const char* state_path, int argc, char** argv);
