#include "backends/system/process_memory.h"

#include <malloc.h>
#include <sys/resource.h>

namespace quillet {

void keepFreedBuffersForReuse() {
  // Blocks up to 32 MB (the most the C library takes here; a 4K BGR frame is 25 MB) come from
  // the heap, where freed ones are reused.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // Free memory at the top of the heap is returned only beyond this much, so a frame's buffers
  // freed and allocated again in the next frame stay mapped. Enough for a 1080p frame's buffers;
  // more (256 MB was tried) gains no speed and lets the process grow from job to job.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void fitHeapGrowthToAddressSpace() {
  // The heap grows 64 MB at a time when the address space is not capped. With the huge-page
  // tunable (load_time_settings.h) the C library asks for huge pages on each stretch it adds;
  // stretches of the default 128 KB are too small for one, so every 4 KB page of a job's first
  // frames, blobs and decoder buffers was faulted in on its own: 28,000 faults in a one-sample
  // faces job, 4,200 with this, and a third less processor time. Only pages touched are
  // resident. Under a cap the default stays: a growth padded by 64 MB (and its fallback, which
  // adds the free top of the heap) fails where the block alone would fit.
  rlimit limit{};
  const bool capped = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  mallopt(M_TOP_PAD, capped ? 128 * 1024 : 64 * 1024 * 1024);
}

}  // namespace quillet
