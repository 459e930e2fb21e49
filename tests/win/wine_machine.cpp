/*
 * Reaches the test machine directly through the service control manager, the registry, the file
 * system and the driver's device, to set up states and check them. ServiceHandles opens the
 * manager and the driver's service for one call and closes both at scope end. Removing or stopping
 * the service then polls the device until it no longer opens. Registry keys are built one level at
 * a time, and the name that the code page cannot hold goes through the wide registry calls only.
 */
#include "tests/win/wine_machine.h"

#include <cstdio>

#include "port/console.h"
#include "port/driver_windows.h"
#include "port/port_io.h"
#include "port/port_windows.h"
#include "port/windows_calls.h"

namespace {

// Together with the poll interval, this bounds each wait for the device to go at 100 × 20 ms,
// about two seconds.
constexpr int DEVICE_GONE_POLLS = 100;
constexpr DWORD DEVICE_GONE_POLL_MS = 20;

// Service stays null both when the manager cannot be opened and when no such service exists;
// callers that need to tell these apart test manager first.
struct ServiceHandles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    ServiceHandles()
    {
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager != nullptr) service = OpenServiceA(manager, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS);
    }
    ~ServiceHandles()
    {
        if (service != nullptr) CloseServiceHandle(service);
        if (manager != nullptr) CloseServiceHandle(manager);
    }
};

} // namespace

bool device_present()
{
    HANDLE h = CreateFileA("\\\\.\\KXRflashIOdos", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The device handle is closed before the service is removed, so this process holds no handle on
// the device while its service is stopped and deleted.
void windows_test_restore()
{
    windows_calls_set(nullptr);
    if (port_device_handle_valid()) CloseHandle(port_device_handle());
    port_set_device_handle(nullptr);
    port_set_backend(nullptr);
    console_set_output(nullptr);
    console_set_cursor_backend(nullptr);
    service_remove_if_present();
    registry_remove_tree(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY);
}

bool service_remove_if_present()
{
    {
        // The inner scope closes both service handles before the wait below, so the check at the
        // end opens the service afresh.
        ServiceHandles h;
        if (h.manager == nullptr) return false;
        if (h.service != nullptr) {
            SERVICE_STATUS status{};
            // The stop result is ignored, because a service that is not running still has to be
            // deleted.
            ControlService(h.service, SERVICE_CONTROL_STOP, &status);
            DeleteService(h.service);
        }
    }
    for (int i = 0; i < DEVICE_GONE_POLLS && device_present(); ++i) Sleep(DEVICE_GONE_POLL_MS);
    return !service_exists() && !device_present();
}

bool service_register_absolute()
{
    ServiceHandles h;
    // Fails too when the service already exists, since CreateServiceA will not register the same
    // name twice; it is left stopped, with demand start.
    if (h.manager == nullptr) return false;
    std::string path = driver_target_path();
    SC_HANDLE s = CreateServiceA(h.manager, DRIVER_SERVICE_NAME, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS,
                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr) return false;
    CloseServiceHandle(s);
    return true;
}

bool service_start()
{
    ServiceHandles h;
    return h.service != nullptr && StartServiceA(h.service, 0, nullptr);
}

bool service_stop()
{
    {
        ServiceHandles h;
        if (h.service == nullptr) return false;
        SERVICE_STATUS status{};
        // A service that is not running fails the stop control, so this returns false without
        // waiting.
        if (!ControlService(h.service, SERVICE_CONTROL_STOP, &status)) return false;
    }
    for (int i = 0; i < DEVICE_GONE_POLLS && device_present(); ++i) Sleep(DEVICE_GONE_POLL_MS);
    return !device_present();
}

bool service_exists()
{
    ServiceHandles h;
    return h.service != nullptr;
}

ServiceConfig service_config()
{
    ServiceConfig config;
    ServiceHandles h;
    if (h.service == nullptr) return config;
    DWORD needed = 0;
    // The first call, with no buffer, only reports the size needed; a needed size of 0 means the
    // query failed.
    QueryServiceConfigA(h.service, nullptr, 0, &needed);
    std::vector<uint8_t> buffer(needed);
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigA(h.service, q, needed, &needed)) return config;
    config.image_path = q->lpBinaryPathName != nullptr ? q->lpBinaryPathName : "";
    config.type = q->dwServiceType;
    config.start_type = q->dwStartType;
    config.error_control = q->dwErrorControl;
    return config;
}

std::string driver_target_path()
{
    char dir[MAX_PATH];
    // GetSystemDirectoryA returns the length without the terminating zero; on failure it returns 0
    // and only the relative tail is left.
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    return std::string(dir, n) + "\\drivers\\KXRflashIO.sys";
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

bool file_write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Success requires every byte written and fclose, which flushes, to succeed.
    return fclose(f) == 0 && ok;
}

bool file_delete_if_present(const std::string& path)
{
    // A file that is already absent counts as success; other errors, such as denied access, do
    // not.
    return DeleteFileA(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::vector<uint8_t> sys_resource(HMODULE module, WORD id)
{
    HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(id), "SYS");
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(module, r);
    const auto* p = static_cast<const uint8_t*>(g != nullptr ? LockResource(g) : nullptr);
    if (p == nullptr) return {};
    return std::vector<uint8_t>(p, p + SizeofResource(module, r));
}

// One level at a time, relative to the level above, so that a path longer
// than a registry call takes can be built.
bool registry_create(HKEY root, const std::vector<std::string>& paths)
{
    // For "A\\B\\C" this creates A under root, then B under A, then C under B.
    for (const auto& path : paths) {
        HKEY parent = root;
        size_t start = 0;
        while (start < path.size()) {
            size_t stop = path.find('\\', start);
            if (stop == std::string::npos) stop = path.size();
            std::string name = path.substr(start, stop - start);
            HKEY key;
            LONG created = RegCreateKeyExA(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
            // Each intermediate key is closed as soon as its child is open, so one handle per
            // level is held at a time; root is never closed.
            if (parent != root) RegCloseKey(parent);
            if (created != ERROR_SUCCESS) return false;
            parent = key;
            start = stop + 1;
        }
        if (parent != root) RegCloseKey(parent);
    }
    return true;
}

bool registry_exists(HKEY root, const std::string& path)
{
    HKEY key;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Errors from both calls are ignored, so a key that is not there is no failure.
void registry_remove_tree(HKEY root, const std::string& path) { RegDeleteTreeA(root, path.c_str()); RegDeleteKeyA(root, path.c_str()); }

const wchar_t KEY_NAME_OUTSIDE_CODE_PAGE[] = L"\x0416\x05D0\x4E2D";

bool name_outside_code_page()
{
    BOOL lossy = FALSE;
    char narrow[16] = {};
    // WC_NO_BEST_FIT_CHARS keeps a look-alike from replacing a character, so any character without
    // an exact mapping sets lossy.
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, KEY_NAME_OUTSIDE_CODE_PAGE, -1, narrow, sizeof narrow, nullptr,
                        &lossy);
    return lossy != FALSE;
}

namespace {
std::wstring outside_code_page_path(const std::string& parent)
{
    // Each byte of parent becomes one wide character unchanged, so only a plain ASCII parent
    // yields the intended path.
    return std::wstring(parent.begin(), parent.end()) + L"\\" + KEY_NAME_OUTSIDE_CODE_PAGE;
}
} // namespace

bool registry_create_outside_code_page(HKEY root, const std::string& parent)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, outside_code_page_path(parent).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool registry_exists_outside_code_page(HKEY root, const std::string& parent)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, outside_code_page_path(parent).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool create_leftover_service_key()
{
    const std::string key = DRIVER_SERVICE_KEY;
    // Builds Enum and Parameters\Wdf under the service key, then gives the key a Start value of
    // demand start.
    if (!registry_create(HKEY_LOCAL_MACHINE, {key + "\\Enum", key + "\\Parameters\\Wdf"})) return false;
    HKEY h;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return false;
    DWORD start = SERVICE_DEMAND_START;
    LONG set = RegSetValueExA(h, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof start);
    RegCloseKey(h);
    return set == ERROR_SUCCESS;
}
