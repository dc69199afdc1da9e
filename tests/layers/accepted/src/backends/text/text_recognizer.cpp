#include <tesseract/baseapi.h>
#include "backends/models/inference.h"
