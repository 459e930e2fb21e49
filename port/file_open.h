// Opening a file that the user names for the program to read.
#pragma once
#include <cstdio>

// Opens path for reading in binary mode without waiting for a writer: a FIFO
// that no program writes to opens at once and reads as empty, while one that
// has a writer is read as it comes. nullptr, with errno set, when the file
// cannot be opened.
FILE* file_open_read(const char* path);
