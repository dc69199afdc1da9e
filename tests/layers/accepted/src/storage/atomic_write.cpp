#include <sys/stat.h>
#include <unistd.h>
#include "base/json.h"
