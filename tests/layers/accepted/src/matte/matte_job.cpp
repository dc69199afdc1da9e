#include "frames/frame_reader.h"
#include "storage/atomic_write.h"
