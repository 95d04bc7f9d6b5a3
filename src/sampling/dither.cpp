#include "sampling/dither.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/crash.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "sampling/hashes.h"

namespace kivrel {
namespace {

// The recursive Bayer matrix: B(2m)[i][j] = 4 B(m)[i mod m][j mod m] + D[i div m][j div m]
// with D = [[0, 2], [3, 1]]. The top bit of (i, j) gives the lowest base-4 digit.
constexpr std::array<std::array<uint16_t, kDitherSize>, kDitherSize> MakeDither() {
  constexpr uint16_t D[2][2] = {{0, 2}, {3, 1}};
  std::array<std::array<uint16_t, kDitherSize>, kDitherSize> t{};
  for (int i = 0; i < kDitherSize; ++i)
    for (int j = 0; j < kDitherSize; ++j) {
      uint16_t v = 0;
      for (int bit = 0; (1 << bit) < kDitherSize; ++bit)
        v = uint16_t(v * 4 + D[(i >> bit) & 1][(j >> bit) & 1]);
      t[size_t(i)][size_t(j)] = v;
    }
  return t;
}

constexpr auto kDither = MakeDither();

// The index of (X, Y) along a Hilbert curve over the R x R grid, level by level from the top.
uint64_t HilbertIndex(uint32_t X, uint32_t Y, uint32_t R) {
  uint64_t d = 0;
  for (uint32_t s = R / 2; s >= 1; s /= 2) {
    const bool a = X & s, b = Y & s;
    const uint64_t s2 = uint64_t(s) * s;
    if (a) {
      d += b ? 2 * s2 : s2;
    } else if (!b) {
      std::swap(X, Y);
    } else {
      d += 3 * s2;
      uint32_t nx = R - 1 - Y, ny = R - 1 - X;
      X = nx, Y = ny;
    }
  }
  return d;
}

struct KeyedCell {
  double key;
  uint32_t cell;
};

// Variant v looks at tile (v div 16, v mod 16) of a 16 x 16 arrangement of n x n tiles laid on
// a Hilbert curve; its cells are ranked by the golden-ratio sequence of their curve indices.
void BuildVariant(uint16_t* out, int n, int v, uint32_t R, KeyedCell* scratch) {
  constexpr double kPhi = 1.6180339887498949;  // (1 + sqrt 5) / 2
  const uint32_t cells = uint32_t(n * n);
  for (uint32_t k = 0; k < cells; ++k) {
    uint32_t X = (k / uint32_t(n) + uint32_t(v / 16 * n)) % R;
    uint32_t Y = (k % uint32_t(n) + uint32_t(v % 16 * n)) % R;
    double key = double(HilbertIndex(X, Y, R)) * kPhi;
    scratch[k] = {key - std::floor(key), k};
  }
  std::sort(scratch, scratch + cells, [](const KeyedCell& a, const KeyedCell& b) {
    return a.key < b.key || (a.key == b.key && a.cell < b.cell);
  });
  for (uint32_t r = 0; r < cells; ++r) out[scratch[r].cell] = uint16_t(r);
}

}  // namespace

uint16_t DitherValue(int tx, int ty) { return kDither[size_t(tx)][size_t(ty)]; }

void StratumTables::build(int aa) {
  aa = std::clamp(aa, kMinAASamples, kMaxAACount);
  divisor_ = aa < 0 ? 1 << -aa : 1;
  const int n = aa < 0 ? 1 : aa;
  if (n == 0) return;
  const uint64_t cells = uint64_t(n) * uint64_t(n);
  TrackedArray<uint16_t>& slot = slots_[size_t(n)];
  if (slot.empty()) slot = TrackedArray<uint16_t>::Allocate(cells * kVariants);
  auto scratch = TrackedArray<KeyedCell>::Allocate(cells);
  // A table is whole or absent: one that was cut short would pair cells with whatever the
  // allocator left in its memory.
  if (slot.empty() || scratch.empty()) {
    slot = {};
    return;
  }
  const uint32_t R = std::max<uint32_t>(std::bit_ceil(uint32_t(16 * n)), 1024);
  // At the largest counts the build takes seconds; a render that is stopping does not wait
  // for it, and every render builds the tables again.
  for (int v = 0; v < kVariants; ++v) {
    HandlePendingStopSignal();
    if (RenderAborted()) {
      slot = {};
      break;
    }
    BuildVariant(slot.data() + cells * uint64_t(v), n, v, R, scratch.data());
  }
  scratch = {};
  ReleaseAllocatorMemory();
}

void StratumTables::clear() {
  for (auto& slot : slots_) slot = {};
  ReleaseAllocatorMemory();
}

const uint16_t* StratumTables::variant(int n, int v) const {
  if (n < 1 || n > kMaxAACount || slots_[size_t(n)].empty()) return nullptr;
  return slots_[size_t(n)].data() + uint64_t(n) * uint64_t(n) * uint64_t(v);
}

float StratumTables::ditheredPixelSample(int x, int y, uint32_t seed, uint32_t spp, float px,
                                         float py) const {
  const int xd = x / divisor_, yd = y / divisor_;
  const uint32_t h = HashInts3(seed, 155442927, 0);
  // Margin pixels left of or above the image have negative coordinates; the mask wraps them.
  const int ux = int(h & 127) + xd, uy = int((h >> 7) & 127) + yd;
  float v = float(kDither[uint32_t(ux) & 127][uint32_t(uy) & 127]) * (1.0f / 16384.0f);
  if (spp >= 2) {
    const float s = std::sqrt(float(spp));
    const int n = int(s);
    const uint32_t h2 = HashInts3(uint32_t(ux), uint32_t(uy), h ^ 0x0a8df9c1u);
    // A position that rounded up to the pixel's edge still belongs to the last cell.
    const int cx = std::clamp(int(px * s), 0, n - 1), cy = std::clamp(int(py * s), 0, n - 1);
    if (const uint16_t* strata = variant(n, int(h2 & 255))) {
      uint32_t p = strata[cx + cy * n];
      if (v > 0.5f) p = (p + spp - 1) % spp;
      v = (v + float(p)) / float(spp);
    }
  }
  if (v >= 1.0f) v -= 1.0f;
  return v;
}

// The session's end frees the tables. A session still open at exit ends from a handler that
// was registered before their first use and so runs after a static's destructor would have:
// they are never destroyed.
StratumTables& TheStratumTables() {
  static StratumTables* tables = new StratumTables;
  return *tables;
}

void BuildSamplePermutationTables(int aa) { TheStratumTables().build(aa); }
void FreeSamplePermutationTables() { TheStratumTables().clear(); }
float DitheredPixelSample(int x, int y, uint32_t seed, uint32_t spp, float px, float py) {
  return TheStratumTables().ditheredPixelSample(x, y, seed, spp, px, py);
}

}  // namespace kivrel
