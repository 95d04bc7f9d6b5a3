// The builders of the two-dimensional sample patterns, by code.
#include "sampling/patterns.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/crash.h"
#include "core/memory.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "sampling/hashes.h"

namespace kivrel {

void* AllocateElements(uint64_t count, size_t size) {
  if (count == 0) return nullptr;
  // No index of a pattern reaches beyond 32 bits: a longer pattern fails with the message of
  // any other allocation that memory cannot hold, without asking the allocator for it.
  if (count > std::numeric_limits<uint32_t>::max()) {
    const bool wraps = count > std::numeric_limits<uint64_t>::max() / size;
    LogFailedAllocation(wraps ? std::numeric_limits<uint64_t>::max() : count * size);
    return nullptr;
  }
  return KiMalloc_func(count * size, nullptr, 0, nullptr);
}

void FreeElements(void* block) { KiFree_func(block); }

bool StopPoll::Stopping() { return RenderStopping(); }

const char* PatternName(int code) {
  static const char* const kNames[] = {"regular",    "random",   "jittered", "multi_jittered",
                                       "poisson_bc", "dithered", "nrooks",   "schlick"};
  return code >= 0 && code < 8 ? kNames[code] : "unnamed";
}

namespace {

// The hash of pattern key k: H(k) = HashInts3(AA seed, k, seed).
struct PatternHash {
  uint32_t aa_seed, seed;
  float operator()(uint32_t k) const { return HashToFloat(HashInts3(aa_seed, k, seed)); }
};

void Regular(std::span<KtPoint2> pts, uint32_t n, StopPoll& poll) {
  for (uint32_t i = 0; i < n && !poll.stopping(n); ++i)
    for (uint32_t j = 0; j < n; ++j)
      pts[i * n + j] = {(float(j) + 0.5f) / float(n), (float(i) + 0.5f) / float(n)};
}

void Random(std::span<KtPoint2> pts, PatternHash H, StopPoll& poll) {
  for (uint32_t k = 0; k < pts.size() && !poll.stopping(1); ++k) pts[k] = {H(2 * k), H(2 * k + 1)};
}

void Jittered(std::span<KtPoint2> pts, uint32_t n, PatternHash H, StopPoll& poll) {
  for (uint32_t i = 0; i < n && !poll.stopping(n); ++i)
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t t = 2 * (i * n + j);
      pts[i * n + j] = {(float(j) + H(t)) / float(n), (float(i) + H(t + 1)) / float(n)};
    }
}

// Each row keeps its x values and each column its y values through the shuffles, so the set
// stays stratified in both axes and in the n x n grid.
void MultiJittered(std::span<KtPoint2> pts, uint32_t n, PatternHash H, StopPoll& poll) {
  const uint32_t nn = n * n;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t t = 2 * (i * n + j);
      pts[i * n + j] = {(float(i * n + j) + H(t)) / float(nn), (float(j * n + i) + H(t + 1)) / float(nn)};
    }
  for (uint32_t i = 0; i < n && !poll.stopping(n); ++i)
    for (uint32_t j = 0; j < n; ++j) {
      uint32_t jj = j + uint32_t(float(n - j) * H(2 * nn + i * n + j));
      std::swap(pts[i * n + j].x, pts[i * n + jj].x);
    }
  for (uint32_t j = 0; j < n && !poll.stopping(n); ++j)
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t ii = i + uint32_t(float(n - i) * H(3 * nn + j * n + i));
      std::swap(pts[i * n + j].y, pts[ii * n + j].y);
    }
}

void NRooks(std::span<KtPoint2> pts, PatternHash H, StopPoll& poll) {
  const uint32_t N = uint32_t(pts.size());
  for (uint32_t k = 0; k < N && !poll.stopping(1); ++k)
    pts[k] = {(float(k) + H(2 * k)) / float(N), (float(k) + H(2 * k + 1)) / float(N)};
  for (uint32_t k = 0; k < N && !poll.stopping(1); ++k) {
    uint32_t other = uint32_t(float(N) * HashToFloat(HashInts3(H.aa_seed, k, 2)));
    std::swap(pts[k].x, pts[other].x);
  }
}

// One point per row stratum; x is the radical inverse in base 2 over the next power of two,
// its digits scrambled by the hash. False when the scratch permutation cannot be had; a poll,
// when given, may end the build early.
bool Schlick(std::span<KtPoint2> pts, PatternHash H, StopPoll* poll) {
  const uint32_t N = uint32_t(pts.size());
  const uint64_t M = std::bit_ceil(uint64_t(N));
  auto A = TrackedArray<uint32_t>::Allocate(M);
  if (A.empty()) return false;
  A[0] = 0;
  for (uint64_t w = 1; w < M && !(poll && poll->stopping(w)); w *= 2)
    for (uint64_t j = 0; j < w; ++j) {
      uint32_t b = HashInts3(H.aa_seed, uint32_t(w * M + j), H.seed) & 1u;
      A[w + j] = 2 * A[j] + 1 - b;
      A[j] = 2 * A[j] + b;
    }
  for (uint32_t j = 0; j < N; ++j)
    pts[j] = {float((double(A[j]) + 0.5) / double(M)), float((double(j) + 0.5) / double(N))};
  return true;
}

// The random float of correlated multi-jittered sampling.
float CmjRandFloat(uint32_t s, uint32_t q) {
  uint32_t i = s ^ q;
  i ^= i >> 17;
  i ^= i >> 10;
  i *= 0xb36534e5u;
  i ^= i >> 12;
  i ^= i >> 21;
  i *= 0x93fc4795u;
  i ^= 0xdf6e307fu;
  i ^= i >> 17;
  i *= 1u | q >> 18;
  return HashToFloat(i);
}

uint32_t IntSqrt(uint64_t v) {
  auto r = uint64_t(std::sqrt(double(v)));
  while (r * r > v) --r;
  while ((r + 1) * (r + 1) <= v) ++r;
  return uint32_t(r);
}

// Correlated multi-jittered points without jitter: one per fine row, m x r coarse cells.
void CorrelatedMultiJittered(std::span<KtPoint2> pts, uint32_t seed, uint32_t aa_seed, StopPoll& poll) {
  const uint32_t p = HashInts3(seed, aa_seed, 0);
  const uint32_t N = uint32_t(pts.size());
  if (N == 1) {
    pts[0] = {CmjRandFloat(0, p * 0x967a889bu), CmjRandFloat(0, p * 0x368cc8b7u)};
    return;
  }
  const uint32_t m = IntSqrt(N), r = (N - 1 + m) / m;
  for (uint32_t s = 0; s < N && !poll.stopping(1); ++s) {
    uint32_t sp = CmjPermute(s, N, p * 0x51633e2du);
    uint32_t sx = CmjPermute(sp % m, m, p * 0x68bc21ebu);
    uint32_t sy = CmjPermute(sp / m, r, p * 0x02e5be93u);
    pts[s] = {(float(sx) + float(sy) / float(r)) / float(m), float(sp) / float(N)};
  }
}

}  // namespace

PointArray BuildSamplePattern2D(uint32_t seed, int n, int code, uint32_t aa_seed) {
  const uint32_t side = n < 1 ? 1u : uint32_t(n);
  PointArray points = PointArray::Allocate(uint64_t(side) * side);
  if (points.empty()) return points;
  const std::span<KtPoint2> pts = points.span();
  const PatternHash H{aa_seed, seed};
  StopPoll poll;
  switch (code) {
    case 0:
      Regular(pts, side, poll);
      break;
    case 1:
      Random(pts, H, poll);
      break;
    case 2:
      Jittered(pts, side, H, poll);
      break;
    case 3:
      MultiJittered(pts, side, H, poll);
      break;
    case 4:
      PoissonBestCandidate2D(seed, pts, aa_seed);
      break;
    case 6:
      NRooks(pts, H, poll);
      break;
    case 7:
      if (!Schlick(pts, H, &poll)) return {};
      break;
    case 13:
      CorrelatedMultiJittered(pts, seed, aa_seed, poll);
      break;
    default:
      KiMsgError("unsupported 2D sample pattern: %s (%d)", PatternName(code), code);
      Regular(pts, side, poll);
  }
  // A build that a stop cut short is of no use to the render, which is ending.
  if (RenderStopping()) return {};
  return points;
}

PointArray SchlickPattern2D(uint32_t aa_seed, uint32_t seed, uint64_t count) {
  PointArray points = PointArray::Allocate(count);
  if (points.empty() || !Schlick(points.span(), PatternHash{aa_seed, seed}, nullptr)) return {};
  return points;
}

bool GroupPatternByStrata(uint32_t seed, int groups, int per_group, int code, std::span<KtPoint2> points,
                          uint32_t aa_seed) {
  if (code == int(PatternCode::kCorrelatedMultiJittered))
    return GroupByLatinSquares(seed, groups, per_group, points, aa_seed);
  if (code == 7) {
    PointArray scratch = PointArray::Allocate(points.size());
    return scratch.empty() || QuadtreeInterleave(0, 1, 0, 1, seed, points, scratch.data(), aa_seed);
  }
  const PatternHash H{aa_seed, seed};
  StopPoll poll;
  for (size_t i = points.size(); i-- > 1;) {
    if (poll.stopping(1)) return false;
    auto j = size_t(float(i + 1) * H(uint32_t(i)));
    std::swap(points[i], points[j]);
  }
  return true;
}

}  // namespace kivrel
