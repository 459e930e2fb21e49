// Making the port layer ready at start-up. On Windows this installs, starts
// and opens the port-access driver; where ports are reached another way these
// only set up that mechanism.
#pragma once

// Removes a port-access installation that an earlier run left behind.
void driver_cleanup_stale();
// Opens the port-access device (installing and starting the driver first when
// needed) and makes it the port backend. 0 when the device is open, 1 otherwise.
int driver_open(bool use_x64);
