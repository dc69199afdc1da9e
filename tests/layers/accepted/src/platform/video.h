#pragma once
#include <memory>
#include "base/json.h"
