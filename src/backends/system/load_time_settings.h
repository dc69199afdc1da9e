// What the program's libraries find as they load, and settings that they read only then, before
// main: how the OpenMP threads that oneDNN runs the networks on wait when idle, and whether the C
// library puts large blocks (pictures, frames, tensors) on huge pages.
//
// Linking this file makes the program, before any other library initialises:
// - open /dev/null (read-only) on any of descriptors 0 to 2 that the host left closed, so that no
//   file opened later takes its place: a closed input then ends at once, and writing to a closed
//   output still fails;
// - remove from its environment the variables that only make a library print (OMP_DISPLAY_ENV,
//   OMP_DISPLAY_AFFINITY, TBB_VERSION, VIPS_PROGRESS): standard output carries the replies, and
//   nothing is written to standard error;
// - send what libraries print while they initialise to /dev/null, giving the host's standard
//   output and error back before the program's own constructors and main run.
//
// The settings started again for:
// - OMP_WAIT_POLICY=PASSIVE with GOMP_SPINCOUNT=1000: idle OpenMP threads spin for about 60
//   microseconds (1,000 rounds of libgomp's wait) before they sleep, and not at all when the
//   process has more OpenMP threads than processors. By default they spin for milliseconds after
//   every step of a network; on two cores shared with the decoder, OpenCV's threads and other
//   programs that spinning takes the processor from the very work it waits for: a subject matte
//   ran 3 to 4 times slower on a busy machine. Sleeping at once costs as much the other way: each
//   of a network's steps then wakes the threads again, tens of microseconds a step, and a small
//   network ran no faster on two threads than on one (the hand landmark network 3.4 ms; 2.0-2.6
//   with the short spin, which catches the next step). On two cores the short spin took nothing
//   from the decoder: a person matte ran at 68 frames a second instead of 54, the pose job took
//   60-68 ms a sample beyond decoding instead of 72-76 (bench/matte_job, bench/landmarks_job).
// - GLIBC_TUNABLES=glibc.malloc.hugetlb=1: the C library asks for transparent huge pages on the
//   blocks it maps. A 12 MP picture's buffers are mapped afresh and first touched page by page
//   several times per still; with 2 MB pages a warm still took 1.7 s instead of 2.7 s here.
#pragma once

#include <filesystem>
#include <optional>

namespace quillet {

// When the environment lacks either setting (a host's own OMP_WAIT_POLICY is kept; its
// GLIBC_TUNABLES are kept and the huge-page tunable added), starts this program again in place
// with them: same process, same standard streams and arguments, same path and so the same process
// name. Returns when they are in force, when starting again failed, or when it cannot be done
// safely (a program with raised privileges, one started as an argument of the dynamic loader, one
// whose file was replaced since it started): the libraries then keep their defaults. Call first
// thing in main, before any thread runs.
void restartWithLoadTimeSettings(char** argv);

// The program's own file, also when the program was started as an argument of the dynamic
// loader (/proc/self/exe is then the loader); nullopt when it cannot be told.
std::optional<std::filesystem::path> programFile();

}  // namespace quillet
