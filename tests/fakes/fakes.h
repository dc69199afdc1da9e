// Fakes of the platform interfaces for the logic tests: scripted video files, canned mattes and
// label maps, canned observations and a fake clock. Each subsystem's fakes live in their own
// header beside this one; this header gathers them.
#pragma once

#include "fakes/fake_media.h"
