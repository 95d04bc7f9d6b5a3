// The weights of Catmull-Clark refinement and of its limit surface, by valence. Valences 2 to 9
// come from tables filled once per process; rarer valences compute the same formulas.
#pragma once

#include <cstdint>

namespace kivrel {

// Fills the tables; the tables are the same whoever fills them, so callers need no lock.
void InitValenceWeights();
bool ValenceWeightsReady();

// A vertex rule as the weights of the vertex itself, of the sum F of the face points around
// it, and of the sum R of the neighbours its rule reads (R' included): v' = v V + face F +
// edge R.
struct RuleWeights {
  float vertex;
  float face;
  float edge;
};

// Refinement moves a vertex one level; the limit puts it where infinitely many levels would.
enum class WeightSet : uint8_t { kRefine, kLimit };

// The smooth rule at valence n >= 2: (n-2)/n v + (F + R)/n^2 when refining,
// (n-1)/(n+5) v + (4 F + 2 R)/(n(n+5)) at the limit.
RuleWeights SmoothWeights(WeightSet set, uint32_t n);
// The crease rule: (6 v + R)/8 when refining, (4 v + R)/6 at the limit.
RuleWeights CreaseWeights(WeightSet set);

// The limit tangent masks at valence n: n edge weights and n face weights. A tangent along
// ring edge k is the sum over m of edge[m] (v + e[m+k]) + face[m] (corners of face m+k).
void ComputeLimitWeights(double* edge_weights, double* face_weights, uint32_t n);

}  // namespace kivrel
