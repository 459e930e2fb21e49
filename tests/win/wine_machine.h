// Test-side access to the machine that a Windows test runs on (a Wine
// prefix): the driver's service, its file, registry keys, resources. Used to
// put the machine into a known state before a case and to look at it after.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// After a test of the program's Windows side: the system's own calls again,
// the device handle closed, the port and console seams back to their
// defaults, and no service or service key of the driver left behind.
void windows_test_restore();

// Stops and deletes the service "KXRflashIO" if it is there and waits until
// its device is gone. True when no such service is left.
bool service_remove_if_present();
// Registers the service as the tool would, but with an absolute image path,
// which the test host's driver loader needs.
bool service_register_absolute();
bool service_start();
bool service_stop();
bool service_exists();
// The registered image path, type, start type and error control; empty path
// when the service is not there.
struct ServiceConfig {
    std::string image_path;
    DWORD type = 0;
    DWORD start_type = 0;
    DWORD error_control = 0;
};
ServiceConfig service_config();

// Whether \\.\KXRflashIOdos opens.
bool device_present();

// The system directory's "drivers\KXRflashIO.sys", where an installation
// writes the driver.
std::string driver_target_path();
std::vector<uint8_t> file_bytes(const std::string& path);
bool file_write(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_delete_if_present(const std::string& path);

// A resource of type "SYS" of the module (nullptr: this program).
std::vector<uint8_t> sys_resource(HMODULE module, WORD id);

// Creates each path as a key under root.
bool registry_create(HKEY root, const std::vector<std::string>& paths);
bool registry_exists(HKEY root, const std::string& path);
// Removes root\path with all its subkeys, if there.
void registry_remove_tree(HKEY root, const std::string& path);

// A key name in Cyrillic, Hebrew and CJK characters, which no ANSI code page
// holds whole: the single-byte registry calls see it with '?' in their place.
extern const wchar_t KEY_NAME_OUTSIDE_CODE_PAGE[];
// Whether the ANSI code page in use lacks a character of that name.
bool name_outside_code_page();
// Creates, or tells whether there is, the key root\parent\<that name>.
bool registry_create_outside_code_page(HKEY root, const std::string& parent);
bool registry_exists_outside_code_page(HKEY root, const std::string& parent);

// The leftover service key tree of an earlier run, under HKEY_LOCAL_MACHINE:
// the key with a value, a subkey "Enum" and a subkey "Parameters" holding
// "Wdf". Two keys of it can be deleted directly.
bool create_leftover_service_key();
