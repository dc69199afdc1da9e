#include "storage/atomic_write.h"
#include "landmarks/landmark_detector.h"
