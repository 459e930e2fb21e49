// The service-manager, registry, device-control and pause calls of the
// Windows program, reached through one table so that a test can stand in for
// the few answers that a test machine cannot give (a refused full access, a
// failed start, a key tree deeper than its registry calls take) and can watch
// the exact requests sent to the driver and the exact Sleep calls. Production
// uses the system's own functions.
#pragma once
#include <windows.h>

struct WindowsCalls {
    SC_HANDLE(WINAPI* open_sc_manager)(LPCSTR machine, LPCSTR database, DWORD access);
    SC_HANDLE(WINAPI* open_service)(SC_HANDLE manager, LPCSTR name, DWORD access);
    SC_HANDLE(WINAPI* create_service)
    (SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access, DWORD type, DWORD start_type,
     DWORD error_control, LPCSTR image_path, LPCSTR load_order_group, LPDWORD tag, LPCSTR dependencies,
     LPCSTR account, LPCSTR password);
    BOOL(WINAPI* start_service)(SC_HANDLE service, DWORD argc, LPCSTR* argv);
    BOOL(WINAPI* control_service)(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
    BOOL(WINAPI* delete_service)(SC_HANDLE service);
    BOOL(WINAPI* close_service_handle)(SC_HANDLE handle);
    LONG(WINAPI* reg_open_key)(HKEY root, LPCSTR path, DWORD options, REGSAM access, PHKEY key);
    LONG(WINAPI* reg_enum_key)
    (HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved, LPSTR class_name, LPDWORD class_size,
     PFILETIME written);
    LONG(WINAPI* reg_delete_key)(HKEY root, LPCSTR path);
    LONG(WINAPI* reg_close_key)(HKEY key);
    BOOL(WINAPI* device_io_control)
    (HANDLE device, DWORD code, LPVOID input, DWORD input_length, LPVOID output, DWORD output_length,
     LPDWORD bytes_returned, LPOVERLAPPED overlapped);
    // Every pause of the program: one call per pause (port/clock_windows.cpp).
    VOID(WINAPI* sleep)(DWORD milliseconds);
};

// The system's own functions.
const WindowsCalls& windows_calls_system();
// The table in use.
const WindowsCalls& windows_calls();
// nullptr restores the system's functions. The table must outlive its use.
void windows_calls_set(const WindowsCalls* calls);

// The system's text for a Windows error code, without its line end; "error N"
// when the system has none. text holds size characters.
void windows_error_text(DWORD error, char* text, size_t size);
