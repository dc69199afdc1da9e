#include "frames/frame_reader.h"
#include "base/box.h"
#include "app/jobs.h"
