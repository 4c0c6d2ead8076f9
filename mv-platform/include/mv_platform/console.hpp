#pragma once

// Whether the program's text has somewhere to go. On Linux a process always
// keeps the standard streams it was started with, so "having a console" means
// standard output or standard error leads to a terminal, a file, a pipe or a
// socket. The null device counts as nowhere: its text would be lost.

namespace mv_platform {

// Whether file descriptor `fd` is open and leads to a regular file, a fifo, a
// character device other than /dev/null, or a socket.
bool usable_std_handle(int fd);

// Whether standard output or standard error is usable.
bool has_console();

// Called first thing at start-up; gives the has-console flag. Nothing is
// attached on Linux: the streams of the parent are already ours.
bool attach_console();

// Opens /dev/null on any of descriptors 0–2 that is closed, so that the next
// file the program opens (the log file, a socket) cannot become its standard
// output and receive the console's text. Call after attach_console(): a
// closed stream still counts as no console.
void fill_closed_std_handles();

// A console of our own for a headless run that has none. Linux has no such
// thing; always false.
bool alloc_console();

}  // namespace mv_platform
