// The start-up driver steps of the simulator program: the simulated chip is
// the port backend.
#include "app/driver_sim.h"

#include <filesystem>
#include <string>

#include "port/console.h"
#include "port/driver.h"
#include "port/port_io.h"
#include "sim/sim_chip.h"

namespace {

// The one simulated chip of the program: driver_open makes it the port backend, and
// sim_chip_prepare and sim_chip_keep load and save it.
sim::SimChip chip;

std::string state_location()
{
    std::error_code error;
    std::filesystem::path location = std::filesystem::current_path(error) / SIM_STATE_FILE;
    // When the current directory cannot be found, messages show the bare file name.
    return error ? std::string(SIM_STATE_FILE) : location.string();
}

} // namespace

void sim_chip_prepare()
{
    const std::string location = state_location();
    // A state file that fails to load is reported like a missing one.
    const bool loaded = std::filesystem::exists(SIM_STATE_FILE) && chip.load_state(SIM_STATE_FILE);
    err_printf("flash5937-sim: simulating the 5937 chip; state in %s (%s)\n", location.c_str(),
               loaded ? "loaded" : "none yet: a blank chip");
}

bool sim_chip_keep()
{
    const std::string location = state_location();
    if (!chip.save_state(SIM_STATE_FILE)) {
        err_printf("flash5937-sim: could not write the chip state to %s\n", location.c_str());
        return false;
    }
    err_printf("flash5937-sim: chip state kept in %s\n", location.c_str());
    return true;
}

// Nothing to do: the simulated chip needs no driver.
void driver_cleanup_stale() {}

int driver_open(bool use_x64)
{
    (void)use_x64;
    // From here on every port access reaches the simulated chip; use_x64 has no effect.
    port_set_backend(&chip);
    return 0;
}
