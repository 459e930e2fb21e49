// The Windows port backend: a client of the port-access driver. Each port
// byte is one synchronous device-control request on one process-wide device
// handle, built in two process-wide 65,537-byte blocks; a request writes the
// input bytes it sends and clears the output byte it reads, nothing more.
#pragma once
#include <windows.h>

#include <cstdint>

#include "port/port_io.h"

// Read one byte: input [port high, port low, 0x00], output byte 0 = the byte.
constexpr DWORD IOCTL_PORT_IN = 0x9C402000;
// Write one byte: input [port high, port low, value, 0x00], nothing returned.
constexpr DWORD IOCTL_PORT_OUT = 0x9C402008;
constexpr DWORD IOCTL_PORT_IN_INPUT_LENGTH = 3;
constexpr DWORD IOCTL_PORT_OUT_INPUT_LENGTH = 4;
// Size of both blocks and the output length of every request: the largest
// request in the driver's table. The driver rejects an output length of 0,
// so the write passes it too.
constexpr DWORD PORT_BLOCK_SIZE = 65537;

// The device handle: nullptr ("no handle") when the process starts, then the
// outcome of each open attempt, INVALID_HANDLE_VALUE included.
HANDLE port_device_handle();
void port_set_device_handle(HANDLE handle);
// A handle that an open attempt obtained (neither no handle nor invalid).
bool port_device_handle_valid();

// The backend that sends every port access through the device handle.
PortIo* port_windows_backend();

// One lock over the device and the driver's service: every request on the
// device, and every step that opens, installs, starts, stops or removes the
// driver, runs with it held, whatever thread runs it. Not recursive. A run
// that is ended from outside takes it and keeps it to its end, so that none
// of its threads reaches the device or the service again (driver_windows.cpp).
// Nothing that registers or removes a console handler runs with it held:
// Windows calls the console handlers with its list of them locked.
void port_driver_lock();
void port_driver_unlock();
