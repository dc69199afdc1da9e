#include <vips/vips8>
#include "backends/ffmpeg/decoder.h"
