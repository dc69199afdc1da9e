// How the process's allocator treats large blocks. Video work allocates and frees frame-sized
// buffers (decoded frames, colour conversions, network blobs, mattes) several times per frame.
#pragma once

namespace quillet {

// Keeps freed frame-sized blocks in the process for the next frame instead of handing them back
// to the kernel at once. By default the C library maps every block above a threshold afresh and
// unmaps it on free, so each frame pays for page faults and zeroed pages again: a third of a
// person matte's time on this machine. Memory is still handed back once a large amount is free
// at the top of the heap. Call once at start, before other threads run.
void keepFreedBuffersForReuse();

// Lets the heap grow in large steps, which the huge-page tunable can back with huge pages, unless
// the address space is capped (a host's ulimit -v or prlimit, which may change while the process
// runs). Call at the start and before each job.
void fitHeapGrowthToAddressSpace();

}  // namespace quillet
