// The few services of the operating system that the logic needs beyond
// files: the console, the clock and file-name rules.
#ifndef CERTLIFT_PLATFORM_H_
#define CERTLIFT_PLATFORM_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace certlift {

/// The process arguments as UTF-8, the program name first.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Prepares the console once at start, before any other thread or file
/// exists (where the console must be told to process colour escape
/// sequences, it is told here; closed standard streams are opened on the
/// null device) and returns whether standard output is a console that
/// shows them.
bool SetUpConsole();

/// Keeps the process's memory, which is to hold private keys, out of any
/// core file or dump from now on, whatever ends it: a crash, SIGQUIT, or a
/// dump asked for by another user. Where the system writes no dump by
/// itself (Windows, unless its administrator asked for dumps), it does
/// nothing.
void ForbidCoreDumps();

/// Writes all of `text` to standard output; failures are ignored, and a
/// closed or broken standard output never ends the process. A reader that
/// stops reading holds the caller at most once, for a grace period; after
/// that, what standard output cannot take at once is dropped.
void WriteToStdout(std::string_view text);

/// Writes all of `text` to standard error; failures are ignored.
void WriteToStderr(std::string_view text);

/// The local time now as "YYYY/MM/DD HH:MM".
std::string LocalTimeStamp();

/// Whether the system would take the plain file name `name` for a device
/// rather than a file in the working directory.
bool IsDeviceName(std::string_view name);

/// A hash of `name` under which every spelling the file system treats as
/// the same file gets the same value.
size_t FileNameHash(std::string_view name);

/// The processors this process may keep busy at once: those it may run on,
/// fewer where a CPU limit (a cgroup's cpu.max) allows less, rounded down;
/// at least 1.
int UsableCores();

}  // namespace certlift

#endif  // CERTLIFT_PLATFORM_H_
