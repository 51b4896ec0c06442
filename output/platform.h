// What only the operating system can do. Each function has one
// implementation per platform, side by side in platform.cc.

#ifndef OUTPUT_PLATFORM_H_
#define OUTPUT_PLATFORM_H_

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "output/names.h"

// The rules an entry's name must meet to be written here.
extern const NameRules kHostNameRules;

// A path typed or stored as bytes, as the file system functions take it. On
// Windows the bytes are read in the ANSI code page, as the C library's own
// fopen and remove read them, so that every function sees the same name.
std::filesystem::path NativePath(const char* path);

// Creates a new file at path for writing in binary mode, exclusively: never
// over an existing file, nor through a link. Sets errno on failure.
std::FILE* CreateExclusive(const std::filesystem::path& path);

// Opens the null device on each of descriptors 0, 1 and 2 that is closed,
// so that no file the tool opens later takes one of them. Call first.
void OpenStandardDescriptors();

// Flushes standard output. False when it was closed at the start or
// anything printed could not be written: a full disk, a closed pipe.
bool StandardOutputWritten();

// Writes what the system holds of f's data to the disk. f is flushed.
bool SyncFile(std::FILE* f);

// True when errno value error from creating a file says the system cannot
// create one now (no space or inodes, a quota, a read-only file system, an
// I/O error, too many open files), rather than that the name cannot hold one.
bool IsSystemError(int error);

// Copies up to n bytes from from's position to to's in the kernel, without
// passing them through the process, and leaves both streams just past what
// was copied. Returns the bytes copied: fewer than n, down to 0, where the
// system cannot copy this way or an error stopped it, and the caller copies
// the rest itself, meeting that error if it is one.
int64_t CopyInKernel(std::FILE* from, std::FILE* to, int64_t n);

// Creates path as CreateExclusive does, and from then until ForgetOnSignal a
// signal that ends the tool (SIGINT, SIGTERM, and SIGHUP and SIGPIPE where
// they exist) first removes it. No such signal can come between the two. A
// signal that was ignored when the tool started stays ignored.
std::FILE* CreateRemovedOnSignal(const std::filesystem::path& path);
void ForgetOnSignal();

#endif  // OUTPUT_PLATFORM_H_
