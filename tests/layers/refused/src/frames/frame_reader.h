#pragma once
#include "platform/video.h"
