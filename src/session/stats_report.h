// The statistics report that ends every render, and the session after a render that only
// prepared the scene: where the time went, what the memory holds, the rays and shader calls,
// the geometry, the caches, the messages and the performance warnings.
#pragma once

#include <cstdint>

struct KtNode;

namespace kivrel {

// Prints the report when the log asks for statistics (the console's flags, or an open log
// file's, hold KI_LOG_STATS); does nothing otherwise.
void PrintStatistics();

// The triangles that some ray can see below an object: an invisible object counts none, a
// mesh its own, a list or procedural the sum of its objects. Every further reference to an
// object (an instance, or the same member in a second list) adds that object's count again,
// which is computed once.
uint64_t CountVisibleTriangles(const KtNode* object);

}  // namespace kivrel
