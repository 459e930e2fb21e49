#include <cstdio>

#include "port/driver_windows.h"

void driver_service_image_path(char* image_path)
{
    snprintf(image_path, FILE_PATH_SIZE, "System32\\Drivers\\%s.sys", DRIVER_SERVICE_NAME);
}
