// Deployment of the port-access driver as a Windows kernel-driver service:
// the steps behind driver_cleanup_stale and driver_open (port/driver.h), in
// calling order.
#pragma once
#include <windows.h>

#include <cstdint>

#include "port/driver.h"

// Service name and display name; the driver file is this name plus ".sys".
inline constexpr char DRIVER_SERVICE_NAME[] = "KXRflashIO";
// The name of the driver's device link, opened as \\.\KXRflashIOdos.
inline constexpr char DRIVER_DEVICE_NAME[] = "KXRflashIOdos";
// The service key that an earlier run leaves behind, under HKEY_LOCAL_MACHINE,
// in the control set that the system runs on (whatever its number).
inline constexpr char DRIVER_SERVICE_KEY[] = "SYSTEM\\CurrentControlSet\\Services\\KXRflashIO";
// The two driver images in the program's own resources, of type "SYS".
constexpr WORD DRIVER_RESOURCE_X86 = 101;
constexpr WORD DRIVER_RESOURCE_X64 = 103;

// Buffer sizes, terminator included: files and the device, registry paths.
constexpr size_t FILE_PATH_SIZE = 260;
constexpr size_t REGISTRY_PATH_SIZE = 520;

// Results of driver_start_service.
constexpr uint8_t START_OK = 0;             // the service was started
constexpr uint8_t START_NOT_OPENED = 1;     // the manager or the service could not be opened
constexpr uint8_t START_FAILED_FULL = 3;    // opened with full access, the start failed
constexpr uint8_t START_FAILED_REDUCED = 4; // opened with reduced access, the start failed

// At the end of a run that opened the driver: closes the device, stops and
// deletes the service and deletes the driver file, so that no port-access
// driver stays on the machine. Failures are said on the standard error.
void driver_close();
// From here to the end of the process, Ctrl-C, Ctrl-Break, closing the
// console, logging off and shutting down end the program as the system's own
// handler would (exit code CONTROL_C_EXIT, no message) once driver_close has
// removed what the run installed; removal failures go to the standard error.
// A job's console handler, registered later, still holds Ctrl-C and
// Ctrl-Break off while the job runs (port/job_guard.h).
void driver_close_on_interrupt();
// The service's image path for the driver file, in image_path (FILE_PATH_SIZE
// characters): "System32\Drivers\KXRflashIO.sys", the form relative to the
// system root that Windows resolves for a kernel driver. Alone in its own
// file (driver_image_path_windows.cpp), so that the test build for Wine,
// whose driver loader takes only absolute paths, can link another form.
void driver_service_image_path(char* image_path);
// Writes the x64 (or x86) image to the system drivers directory and creates
// the demand-start kernel-driver service. No result.
void driver_install(bool use_x64);
// Starts the service: one of the START_ codes.
uint8_t driver_start_service();
// Stops and deletes the service: true when the service could be opened.
bool driver_remove_service();
// True when the service key is gone.
bool driver_delete_service_key();
// True when root\path and all its subkeys are gone or never existed. path is
// a writable buffer of REGISTRY_PATH_SIZE characters; it is used as work
// space and holds the same path, without a trailing backslash, on return.
bool registry_delete_tree(HKEY root, char* path);
