#pragma once
#include <opencv2/dnn.hpp>
#include "platform/video.h"
