#include "port/file_open.h"

// Opening a named pipe that no server offers fails at once rather than
// waiting: the C runtime's open is enough.
FILE* file_open_read(const char* path) { return fopen(path, "rb"); }
