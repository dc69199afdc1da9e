// How the process's OpenMP threads (those oneDNN runs the networks on) wait when they have no
// work. By default they spin for milliseconds after every step of a network; on two cores shared
// with the decoder, OpenCV's threads and other programs that spinning takes the processor from
// the very work it waits for: a network then takes several times its own processor time, and the
// longer the busier the machine is. Sleeping at once costs a few microseconds per step instead.
#pragma once

namespace quillet {

// The OpenMP library reads its waiting policy once, as the program loads, from
// OMP_WAIT_POLICY. When the environment does not set it, starts this program again in place
// (same process, same standard streams and arguments) with OMP_WAIT_POLICY=PASSIVE; returns
// when it is set, or when starting again failed (the threads then keep spinning). Call first
// thing in main, before any thread runs.
void restartWithIdleThreadsSleeping(char** argv);

}  // namespace quillet
