// The test build's service image path: the driver file's absolute path, the
// only form that the test host's driver loader takes. Linked into
// flash5937-test.exe in place of the program's relative form, so that its
// runs under Wine load the driver they install.
#include <windows.h>

#include <cstdio>

#include "port/driver_windows.h"

void driver_service_image_path(char* image_path)
{
    char system[FILE_PATH_SIZE];
    const UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system) system[0] = '\0';
    snprintf(image_path, FILE_PATH_SIZE, "%s\\drivers\\%s.sys", system, DRIVER_SERVICE_NAME);
}
