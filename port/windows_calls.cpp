#include "port/windows_calls.h"

namespace {

const WindowsCalls system_calls = {
    OpenSCManagerA, OpenServiceA,  CreateServiceA, StartServiceA, ControlService, DeleteService, CloseServiceHandle,
    RegOpenKeyExA,  RegEnumKeyExA, RegDeleteKeyA,  RegCloseKey,   DeviceIoControl, Sleep,
};

const WindowsCalls* current_calls = &system_calls;

} // namespace

const WindowsCalls& windows_calls_system() { return system_calls; }

const WindowsCalls& windows_calls() { return *current_calls; }

void windows_calls_set(const WindowsCalls* calls) { current_calls = calls != nullptr ? calls : &system_calls; }
