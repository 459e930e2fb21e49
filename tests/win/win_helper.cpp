// Puts the test machine into the states that the end-to-end runs of the
// program start from, and checks what a run left behind. Takes a list of
// steps, run in order; stops at the first that fails and returns 1.
//   reset                  no service, no device, no leftover service key
//   register <image>       the image at the tool's target path, the service
//                          registered with an absolute path, not started
//   remove-file            no driver file at the target path
//   start                  start the service
//   leftover-key           the service key tree of an earlier run
//   outside-code-page-key  a subkey of the service key whose name the ANSI
//                          code page cannot hold
//   preset <port> <value>  a port byte of the memory-port driver (hex)
//   expect-service-form    the service registered in the tool's own form
//   expect-file <image>    the driver file equal to the image
//   expect-device          the driver's device opens
//   expect-leftover-key, expect-no-leftover-key
//   expect-outside-code-page-key  that subkey still there
//   expect-nothing-left    no service, no service key, no driver file
//   hold-lock <ms>         holds the program's run lock that long
//   system-cls             runs "CLS" through the C runtime's command
//                          interpreter call, which finds it through COMSPEC
//   /c ...                 what a command interpreter is given: this program
//                          planted as COMSPEC writes C:\comspec-ran and ends
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "port/driver_windows.h"
#include "port/port_windows.h"
#include "port/run_lock.h"
#include "tests/win/wine_machine.h"

namespace {

bool preset(const char* port, const char* value)
{
    HANDLE device = CreateFileA("\\\\.\\KXRflashIOdos", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    port_set_device_handle(device);
    auto p = static_cast<uint16_t>(strtoul(port, nullptr, 16));
    auto v = static_cast<uint8_t>(strtoul(value, nullptr, 16));
    port_windows_backend()->port_write(p, v);
    bool ok = port_windows_backend()->port_read(p) == v;
    CloseHandle(device);
    port_set_device_handle(nullptr);
    return ok;
}

bool expect_service_form()
{
    ServiceConfig config = service_config();
    if (config.image_path == "System32\\Drivers\\KXRflashIO.sys") return true;
    fprintf(stderr, "service image path '%s'\n", config.image_path.c_str());
    return false;
}

bool expect_file(const char* image)
{
    std::vector<uint8_t> expected = file_bytes(image);
    if (!expected.empty() && file_bytes(driver_target_path()) == expected) return true;
    fprintf(stderr, "%s differs from %s\n", driver_target_path().c_str(), image);
    return false;
}

bool expect_nothing_left()
{
    bool ok = true;
    if (service_exists()) ok = false, fprintf(stderr, "the service is still there\n");
    if (registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY)) ok = false, fprintf(stderr, "the service key is still there\n");
    if (GetFileAttributesA(driver_target_path().c_str()) != INVALID_FILE_ATTRIBUTES) {
        ok = false;
        fprintf(stderr, "%s is still there\n", driver_target_path().c_str());
    }
    return ok;
}

constexpr char COMSPEC_MARKER[] = "C:\\comspec-ran";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        bool ok = false;
        auto argument = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (step == "reset") {
            ok = service_remove_if_present();
            registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        } else if (step == "register") {
            std::vector<uint8_t> image = file_bytes(argument());
            ok = !image.empty() && file_write(driver_target_path(), image) && service_register_absolute();
        } else if (step == "remove-file") {
            ok = file_delete_if_present(driver_target_path());
        } else if (step == "start") {
            ok = service_start() && device_present();
        } else if (step == "leftover-key") {
            ok = create_leftover_service_key();
        } else if (step == "outside-code-page-key") {
            ok = name_outside_code_page() && registry_create_outside_code_page(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        } else if (step == "preset") {
            const char* port = argument();
            ok = preset(port, argument());
        } else if (step == "expect-service-form") {
            ok = expect_service_form();
        } else if (step == "expect-file") {
            ok = expect_file(argument());
        } else if (step == "expect-device") {
            ok = device_present();
        } else if (step == "expect-leftover-key") {
            ok = registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        } else if (step == "expect-no-leftover-key") {
            ok = !registry_exists(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        } else if (step == "expect-nothing-left") {
            ok = expect_nothing_left();
        } else if (step == "hold-lock") {
            const DWORD ms = static_cast<DWORD>(strtoul(argument(), nullptr, 10));
            ok = run_lock_take(RUN_LOCK_NAME, "win_helper");
            fflush(stderr);
            if (ok) Sleep(ms);
        } else if (step == "system-cls") {
            ok = system("CLS") == 0;
        } else if (step == "/c") {
            HANDLE marker = CreateFileA(COMSPEC_MARKER, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
            return 0;
        } else if (step == "expect-outside-code-page-key") {
            ok = registry_exists_outside_code_page(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
        }
        if (!ok) {
            fprintf(stderr, "win_helper: step '%s' failed (error %lu)\n", step.c_str(),
                    static_cast<unsigned long>(GetLastError()));
            return 1;
        }
    }
    return 0;
}
