#include "app/jobs.h"
#include <libdeflate.h>
#include "server/json.h"
