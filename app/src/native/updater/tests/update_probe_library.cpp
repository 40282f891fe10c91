// Test-only: a shared library that names a program interpreter, as the C library does so
// that it can be started to print its version. The updater must refuse it as a package
// all the same: it has a library name and is not marked as a position-independent
// program, and installed over the program it would never start.

#if defined(__x86_64__)
#define VELMORA_PROBE_INTERPRETER "/lib64/ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define VELMORA_PROBE_INTERPRETER "/lib/ld-linux-aarch64.so.1"
#else
#error "no program interpreter known for this target"
#endif

extern "C" {
// The linker makes a program interpreter header for an .interp section, in a shared
// library too.
__attribute__((section(".interp"), used)) const char velmora_probe_interpreter[] = VELMORA_PROBE_INTERPRETER;

int velmora_probe_library_version() { return 3; }
}
