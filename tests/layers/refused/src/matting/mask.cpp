#include <vector>
#include <opencv2/core.hpp>
