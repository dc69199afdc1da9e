#include "backends/text/text_recognizer.h"
#include "matte/matte_job.h"
