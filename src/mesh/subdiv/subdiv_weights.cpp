#include "mesh/subdiv/subdiv_weights.h"

#include <atomic>
#include <cmath>
#include <numbers>

namespace kivrel {
namespace {

constexpr uint32_t kTableValences = 10;  // rows 0 to 9; rows 0 and 1 stay zero
constexpr uint32_t kRowRoom = 11;

enum ValenceWeight { kRefineVertex, kRefineNeighbour, kLimitVertex, kLimitEdge, kLimitFace, kWeightCount };

float g_valence_weights[kTableValences][kWeightCount];
double g_tangent_edge[kTableValences][kRowRoom];
double g_tangent_face[kTableValences][kRowRoom];
std::atomic<bool> g_ready{false};

// The masks come from the subdominant eigenvector of the subdivision matrix at valence n; the
// factors 0.5 and 0.25 turn a vertex plus a neighbour into an edge midpoint and the sum of a
// quad's corners into its centroid.
void TangentRow(double* edge, double* face, uint32_t n) {
  const double a = std::numbers::pi / n;
  const double c1 = std::cos(a);
  const double c2 = std::cos(2 * a);
  const double sigma = 1 / std::sqrt(c1 * c1 + 4);
  const double l = (2.0 / n) * (c2 + 5 + c1 * std::sqrt(2 * (c2 + 9))) * 0.0625;
  for (uint32_t i = 0; i < n; ++i) {
    edge[i] = std::cos(2 * i * a) * (1 - c1 * sigma) * l * 0.5;
    face[i] = 2 * std::cos((2 * i + 1) * a) * sigma * l * 0.25;
  }
}

void FillTables() {
  for (uint32_t n = 2; n < kTableValences; ++n) {
    const double d = n;
    float* w = g_valence_weights[n];
    w[kRefineVertex] = float((d - 2) / d);
    w[kRefineNeighbour] = float(1 / (d * d));
    w[kLimitVertex] = float((d - 1) / (d + 5));
    w[kLimitEdge] = float(2 / (d * (d + 5)));
    w[kLimitFace] = float(4 / (d * (d + 5)));
    TangentRow(g_tangent_edge[n], g_tangent_face[n], n);
  }
}

}  // namespace

// Meshes may be subdivided on several threads at once; the first caller fills the tables and
// the others wait for it.
void InitValenceWeights() {
  static const bool filled = (FillTables(), true);
  g_ready.store(filled, std::memory_order_release);
}

bool ValenceWeightsReady() { return g_ready.load(std::memory_order_acquire); }

RuleWeights SmoothWeights(WeightSet set, uint32_t n) {
  if (n < kTableValences) {
    const float* w = g_valence_weights[n];
    if (set == WeightSet::kRefine) return {w[kRefineVertex], w[kRefineNeighbour], w[kRefineNeighbour]};
    return {w[kLimitVertex], w[kLimitFace], w[kLimitEdge]};
  }
  const float f = float(n);
  if (set == WeightSet::kRefine) return {(f - 2) / f, 1 / (f * f), 1 / (f * f)};
  return {(f - 1) / (f + 5), 4 / (f * (f + 5)), 2 / (f * (f + 5))};
}

RuleWeights CreaseWeights(WeightSet set) {
  if (set == WeightSet::kRefine) return {6.0f / 8, 0, 1.0f / 8};
  return {4.0f / 6, 0, 1.0f / 6};
}

void ComputeLimitWeights(double* edge_weights, double* face_weights, uint32_t n) {
  if (n == 0) return;
  if (n >= kTableValences) {
    TangentRow(edge_weights, face_weights, n);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    edge_weights[i] = g_tangent_edge[n][i];
    face_weights[i] = g_tangent_face[n][i];
  }
}

}  // namespace kivrel
