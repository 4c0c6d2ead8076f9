// Linked into every test program, once: a sanitizer reads these hooks from
// the program, and the tests of a folder may share one program. Each entry
// names a third-party library and suppresses reports only inside it; a
// program that does not use the library sees no difference.

// SDL 2.26 leaves libdbus (its IME and screensaver connection) allocated at
// SDL_Quit, and ONNX Runtime keeps its own block until exit (as mv-providers
// lists it for the program): theirs, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libonnxruntime.so.1\n"; }

// Debian's libzmq is not built for ThreadSanitizer: its lock-free queues hand
// messages between our threads and its I/O threads unseen, so every report
// with libzmq on a stack is a false one. Mesa's llvmpipe is not built for it
// either: its fences, shared with its own worker threads, look racy to it.
// Our own locks stay checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so.5\nrace:libzmq.so.5\nrace:swrast_dri.so\n";
}
