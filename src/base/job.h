// The job contract: what the job runner passes to a job function and what it expects back. The
// job functions ("matte", "landmarks", "still") include this header; the server holds them in a
// JobTable keyed by op.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "base/request.h"

namespace quillet {

// True once the request has been cancelled; a job calls it at points of its own choosing and then
// stops by throwing VisionHelperError("Cancelled.").
using CancelCheck = std::function<bool()>;

// Reports that `done` of `total` steps are finished. Call it as often as you like: the runner
// throttles the lines, and a call with done == total always reaches the host.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Returns the result object (a JSON object with "cached" among its keys) or throws:
// VisionHelperError for failures the job detects, any std::exception for a service's failure.
// The check and the callback are valid only during the call.
using JobFunction = std::function<Json(const Request&, const CancelCheck&, const ProgressFn&)>;

// Job functions by op: "matte", "landmarks", "still".
using JobTable = std::map<std::string, JobFunction>;

// The clock the runner throttles progress by; tests give a fake one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace quillet
