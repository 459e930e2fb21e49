// The back-up file of "FILE read": the flash that a read job handed back goes
// to a new file, never over an existing one, and gets its name only once it
// is whole.
#pragma once
#include <cstdint>

// Refuses, after its message on both streams, when path exists or no file can
// be made beside it; otherwise opens a temporary file beside path.
bool backup_open(const char* path);
// Writes the 65,536 flash bytes to the temporary file, flushes and closes it,
// and gives it the name path, unless a file has taken that name meanwhile.
// False after its message; the temporary file is then removed.
bool backup_commit(const uint8_t* flash);
// Removes the temporary file of a back-up that did not come to an end.
void backup_discard();
