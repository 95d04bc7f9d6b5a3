// The shader-call counters of the thread that a context belongs to.
#pragma once

#include <cstdint>

#include "core/stats.h"
#include "ki/shader_globals.h"

namespace kivrel {

// The statistics block of thread record tid; null past the records.
ThreadStats* ShaderStatsOf(uint8_t tid);
// One call of that kind: in the per-point row when the context counts per point, in the row
// of its depth otherwise, nowhere when it is not counted.
void CountShaderCall(const KtShaderGlobals* sg, ShaderCallRecord::Kind kind);
// One "volume" call, always in the row of the context's depth.
void CountVolumeShaderCall(const KtShaderGlobals* sg);
// The dispatch of every shader run: volume contexts take the short road.
void ShaderEvaluate(KtNode* node, KtShaderGlobals* sg);

}  // namespace kivrel
