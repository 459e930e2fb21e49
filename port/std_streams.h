// The standard input, output and error of a program started without them.
#pragma once

// Opens the null device on each of the standard input, output and error that
// the process was started without, so that no file the program opens later
// takes a standard stream's place and receives its messages. Runs first in
// every program, before anything opens a file. False when a stream is
// missing and the null device cannot be opened: the program must not go on.
bool std_streams_complete();
