// The record of every driver node: the driver's own data, the lock around its bucket calls,
// its required AOVs when it is raw, and the per-worker answers of needs_bucket.
#pragma once

#include <cstdint>

#include "core/runtime.h"
#include "ki/driver.h"

namespace kivrel {

struct DriverRecord {
  void* local_data = nullptr;
  KtCritSec lock = nullptr;              // needs, prepare and write run under it
  const char** required_aovs = nullptr;  // not null marks a raw driver
  uint8_t deep = 0;
  uint8_t multiple_outputs = 0;
  uint8_t needs_bucket_flags[kMaxWorkers] = {};
};

// The record of a driver node; null without one.
DriverRecord* DriverRecordOf(const KtNode* node);
// The methods of a driver node's type; null for a node that is not a driver.
const KtDriverMethods* DriverMethodsOf(const KtNode* node);
// Whether the driver writes a file: its extension list has a non-empty first entry.
bool IsFileDriver(const KtNode* node);

}  // namespace kivrel
