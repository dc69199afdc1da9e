// OpenCV's parallel loops run on a pool of worker threads that it starts on first use. A host may
// cap the process's address space between jobs; when that first use falls under a cap and the
// pool cannot be set up, the pool is left broken and every later parallel loop waits forever,
// even once the cap is lifted: the process would stop answering.
#pragma once

namespace quillet {

// Starts OpenCV's worker threads now, as many as the process's threads, before the first job, so
// that no job has to start them.
// Called once as the program starts; a failure here is left for the jobs to meet.
void startParallelWorkers();

}  // namespace quillet
