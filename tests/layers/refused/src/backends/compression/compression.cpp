#include <zlib.h>
#include <opencv2/core.hpp>
