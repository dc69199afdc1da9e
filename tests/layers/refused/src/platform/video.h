#pragma once
#include "frames/frame_reader.h"
