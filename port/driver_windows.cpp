#include "port/driver_windows.h"

#include <cstdio>
#include <cstring>

#include "port/clock.h"
#include "port/console.h"
#include "port/port_windows.h"
#include "port/windows_calls.h"

namespace {

constexpr char DRIVER_FILE_SUFFIX[] = ".sys";
constexpr char DRIVERS_SUBDIRECTORY[] = "\\Drivers\\";
// Pause after the leftover driver's device was opened, before it is stopped,
// and after the leftover key tree was deleted.
constexpr uint32_t CLEANUP_OPEN_PAUSE_MS = 2000;
constexpr uint32_t CLEANUP_END_PAUSE_MS = 1000;
// The subkey name buffer of the tree deletion.
constexpr DWORD SUBKEY_NAME_SIZE = 260;
// How long the end of a run waits for the stopped driver to unload before
// its file can be deleted: up to this many checks, this far apart.
constexpr int UNLOAD_CHECKS = 50;
constexpr uint32_t UNLOAD_CHECK_INTERVAL_MS = 100;
constexpr size_t REASON_SIZE = 256;

// Set by driver_open: from then on the run may have installed, started or
// opened the driver, and its end removes it.
bool driver_used = false;

// Appends text to the string in buffer when the whole of it fits; otherwise
// leaves buffer as it was. A path cut short must never be used.
bool append(char* buffer, size_t size, const char* text)
{
    size_t used = strlen(buffer);
    size_t added = strlen(text);
    if (used + added + 1 > size) return false;
    memcpy(buffer + used, text, added + 1);
    return true;
}

void close_service_handle(SC_HANDLE handle) { windows_calls().close_service_handle(handle); }

// Opens the service through an open manager with the given access and starts
// it; closes both. START_OK, failed_code when the start fails, or
// START_NOT_OPENED when the service does not open.
uint8_t start_through(SC_HANDLE manager, DWORD service_access, uint8_t failed_code)
{
    const WindowsCalls& calls = windows_calls();
    SC_HANDLE service = calls.open_service(manager, DRIVER_SERVICE_NAME, service_access);
    if (service == nullptr) {
        close_service_handle(manager);
        return START_NOT_OPENED;
    }
    BOOL started = calls.start_service(service, 0, nullptr);
    close_service_handle(service);
    close_service_handle(manager);
    return started ? START_OK : failed_code;
}

// Opens \\.\KXRflashIOdos for reading and writing and keeps the outcome,
// valid or not, as the device handle.
void open_device()
{
    char device_path[FILE_PATH_SIZE];
    snprintf(device_path, sizeof device_path, "\\\\.\\%s", DRIVER_DEVICE_NAME);
    port_set_device_handle(CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The driver file's path in the system drivers directory; false when the
// path does not fit its buffer of FILE_PATH_SIZE characters.
bool driver_file_path(char* target)
{
    UINT length = GetSystemDirectoryA(target, FILE_PATH_SIZE);
    if (length == 0 || length >= FILE_PATH_SIZE) return false; // no directory, or one too long for its buffer
    return append(target, FILE_PATH_SIZE, DRIVERS_SUBDIRECTORY) && append(target, FILE_PATH_SIZE, DRIVER_SERVICE_NAME) &&
           append(target, FILE_PATH_SIZE, DRIVER_FILE_SUFFIX);
}

// Writes the whole driver resource as the target file, replacing any file of
// that name. Silent: an installation goes on without the file when the
// resource, the path, the file or the write fails.
void write_driver_file(WORD resource_id)
{
    char target[FILE_PATH_SIZE];
    if (!driver_file_path(target)) return;

    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(resource_id), "sys");
    if (resource == nullptr) return;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (loaded == nullptr) return;
    const void* image = LockResource(loaded);
    if (image == nullptr) return;

    HANDLE file = CreateFileA(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, image, SizeofResource(nullptr, resource), &written, nullptr);
    CloseHandle(file);
}

// One line on the standard error for a step of the end-of-run removal that
// failed with error.
void report_removal_failure(const char* step, DWORD error)
{
    char reason[REASON_SIZE];
    windows_error_text(error, reason, sizeof reason);
    err_printf("flash5937: could not %s the %s driver: %s\n", step, DRIVER_SERVICE_NAME, reason);
}

// Waits until the service has stopped, so that its file is no longer in use.
void wait_until_stopped(SC_HANDLE service)
{
    for (int check = 0; check < UNLOAD_CHECKS; ++check) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) return;
        sleep_ms(UNLOAD_CHECK_INTERVAL_MS);
    }
}

// Stops and deletes the service, when there is one.
void remove_service_at_end()
{
    const WindowsCalls& calls = windows_calls();
    SC_HANDLE manager = calls.open_sc_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        report_removal_failure("open the service manager to remove", GetLastError());
        return;
    }
    SC_HANDLE service = calls.open_service(manager, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        const DWORD error = GetLastError();
        if (error != ERROR_SERVICE_DOES_NOT_EXIST) report_removal_failure("open the service of", error);
        close_service_handle(manager);
        return;
    }
    SERVICE_STATUS status{};
    if (calls.control_service(service, SERVICE_CONTROL_STOP, &status)) {
        wait_until_stopped(service);
    } else if (GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        report_removal_failure("stop", GetLastError());
    }
    if (!calls.delete_service(service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        report_removal_failure("delete the service of", GetLastError());
    }
    close_service_handle(service);
    close_service_handle(manager);
}

// Deletes the driver file; a file that is not there is fine.
void delete_driver_file()
{
    char target[FILE_PATH_SIZE];
    if (!driver_file_path(target)) return;
    if (!DeleteFileA(target) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        report_removal_failure("delete the file of", GetLastError());
    }
}

// driver_close with the driver lock held.
void close_driver()
{
    if (!driver_used) return;
    driver_used = false;
    if (port_device_handle_valid()) CloseHandle(port_device_handle());
    port_set_device_handle(nullptr);
    remove_service_at_end();
    delete_driver_file();
}

// Windows runs this on a thread of its own for each console event. A job's
// own handler, registered later, is asked first and keeps Ctrl-C and
// Ctrl-Break from reaching this one while the job runs; every event that
// comes here ends the program as the default handler would, with the driver
// removed first. The lock is taken and never given back: a device request or
// driver step in progress on another thread finishes, and the next one waits
// until the process has ended. Those threads are stopped only where they
// take the lock, never inside the C runtime or the heap, whose locks the
// removal needs.
BOOL WINAPI on_console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    port_driver_lock();
    close_driver();
    ExitProcess(CONTROL_C_EXIT);
}

// driver_open with the driver lock held.
int open_driver(bool use_x64)
{
    driver_used = true;
    port_set_backend(port_windows_backend());
    open_device();
    if (port_device_handle_valid()) return 0;

    uint8_t code = driver_start_service();
    if (code != START_OK) {
        driver_install(use_x64);
        code = driver_start_service();
        if (code != START_OK) {
            // Without this line a user sees only the ID error and cannot tell
            // that the driver did not load.
            out_printf("Unable to open %s driver. Error code %d.\n", DRIVER_SERVICE_NAME, code);
            return 1;
        }
    }
    open_device();
    return port_device_handle_valid() ? 0 : 1;
}

} // namespace

void driver_close()
{
    port_driver_lock();
    close_driver();
    port_driver_unlock();
}

void driver_close_on_interrupt() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int driver_open(bool use_x64)
{
    port_driver_lock();
    const int result = open_driver(use_x64);
    port_driver_unlock();
    return result;
}

uint8_t driver_start_service()
{
    SC_HANDLE manager = windows_calls().open_sc_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager != nullptr) return start_through(manager, SERVICE_ALL_ACCESS, START_FAILED_FULL);
    if (GetLastError() != ERROR_ACCESS_DENIED) return START_NOT_OPENED;

    // Refused full access: a start needs no more than reading the manager
    // and executing the service.
    manager = windows_calls().open_sc_manager(nullptr, nullptr, GENERIC_READ);
    if (manager == nullptr) return START_NOT_OPENED;
    return start_through(manager, GENERIC_EXECUTE, START_FAILED_REDUCED);
}

void driver_install(bool use_x64)
{
    write_driver_file(use_x64 ? DRIVER_RESOURCE_X64 : DRIVER_RESOURCE_X86);

    const WindowsCalls& calls = windows_calls();
    SC_HANDLE manager = calls.open_sc_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        if (use_x64) out_printf("Mgr == NULL \n");
        return;
    }

    char image_path[FILE_PATH_SIZE] = "";
    driver_service_image_path(image_path);

    // An existing service is kept as it is: the creation fails and the
    // installation carries on.
    SC_HANDLE service = calls.create_service(manager, DRIVER_SERVICE_NAME, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS,
                                             SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                             image_path, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) close_service_handle(service);
    close_service_handle(manager);
}

bool driver_remove_service()
{
    const WindowsCalls& calls = windows_calls();
    SC_HANDLE manager = calls.open_sc_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = calls.open_service(manager, DRIVER_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        close_service_handle(manager);
        return false;
    }
    SERVICE_STATUS status{};
    calls.control_service(service, SERVICE_CONTROL_STOP, &status);
    calls.delete_service(service);
    close_service_handle(service);
    close_service_handle(manager);
    return true;
}

namespace {

// What became of a key that a tree deletion was asked to remove.
enum class TreeDeletion : uint8_t { Deleted, Missing, Failed };

// registry_delete_tree, telling a key that was not there from one deleted.
TreeDeletion delete_tree(HKEY root, char* path)
{
    const WindowsCalls& calls = windows_calls();
    HKEY key = nullptr;
    LONG opened = calls.reg_open_key(root, path, 0, KEY_READ, &key);
    if (opened == ERROR_FILE_NOT_FOUND) return TreeDeletion::Missing;
    if (opened != ERROR_SUCCESS) {
        out_printf("Error opening key.\n");
        return TreeDeletion::Failed;
    }

    // end: where each subkey's name is appended, just past a backslash.
    size_t end = strlen(path);
    bool fits = true;
    if (end > 0 && path[end - 1] != '\\') {
        if (end + 2 > REGISTRY_PATH_SIZE) {
            fits = false; // no room for the separator: no subkey path can be formed
        } else {
            path[end] = '\\';
            path[end + 1] = '\0';
            ++end;
        }
    }

    // Index 0 every time: each pass removes the subkey that held it, or ends
    // the loop. A subkey path that does not fit the buffer, or a subkey that
    // is not deleted, ends it; this key's own deletion then fails and so does
    // the call. A subkey that its enumerated name does not open is not
    // deleted either: a name that the ANSI code page cannot hold comes back
    // with '?' in place of what it lacks and names no key, and index 0 would
    // return it again and again.
    char name[SUBKEY_NAME_SIZE];
    DWORD name_size = SUBKEY_NAME_SIZE;
    while (fits && calls.reg_enum_key(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        path[end] = '\0';
        if (!append(path, REGISTRY_PATH_SIZE, name)) break;
        if (calls.reg_delete_key(root, path) == ERROR_SUCCESS) {
            out_printf("Delete Reg Key\n");
        } else if (delete_tree(root, path) != TreeDeletion::Deleted) {
            break;
        }
        name_size = SUBKEY_NAME_SIZE;
    }

    // Back to the caller's path, without a trailing backslash.
    if (fits) path[end > 0 ? end - 1 : 0] = '\0';
    calls.reg_close_key(key);
    return calls.reg_delete_key(root, path) == ERROR_SUCCESS ? TreeDeletion::Deleted : TreeDeletion::Failed;
}

} // namespace

bool registry_delete_tree(HKEY root, char* path) { return delete_tree(root, path) != TreeDeletion::Failed; }

bool driver_delete_service_key()
{
    char path[REGISTRY_PATH_SIZE] = "";
    append(path, sizeof path, DRIVER_SERVICE_KEY);
    if (windows_calls().reg_delete_key(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS) {
        out_printf("Delete Reg Key\n");
        return true;
    }
    return registry_delete_tree(HKEY_LOCAL_MACHINE, path);
}

void driver_cleanup_stale()
{
    const WindowsCalls& calls = windows_calls();
    HKEY key = nullptr;
    // Only a test that an earlier run's service key is there.
    if (calls.reg_open_key(HKEY_LOCAL_MACHINE, DRIVER_SERVICE_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        out_printf("Registry KXRFlashIO ...");
        // The lock is held for each step, not over the pauses: a Ctrl-C
        // during a pause ends the run at once.
        driver_open(true);
        sleep_ms(CLEANUP_OPEN_PAUSE_MS);
        port_driver_lock();
        if (port_device_handle_valid()) CloseHandle(port_device_handle());
        port_set_device_handle(nullptr);
        driver_remove_service();
        port_driver_unlock();
        out_printf("CloseDriver!\n");
        calls.reg_close_key(key);
    }
    out_printf("Delete Registry!\n");
    port_driver_lock();
    driver_delete_service_key();
    port_driver_unlock();
    sleep_ms(CLEANUP_END_PAUSE_MS);
}
