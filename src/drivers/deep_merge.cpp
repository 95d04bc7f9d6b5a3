// The deep merge of a bucket: for every pixel, the camera samples of its filter footprint, each
// a front-to-back list of depth records, become a short depth-ordered list of deep samples.
// Every record carries two halves of one value per file channel: V, the record's own value,
// and F, its share of the pixel's flattened value. The records of all samples are ordered by
// depth, overlapping volumes are cut into slices, neighbours within the tolerances are merged,
// and each merged sample is written as a stand-alone value over what lies in front of it.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "aov/aov_storage.h"
#include "aov/sample_iterator.h"
#include "core/crash.h"
#include "drivers/deep_exr.h"

namespace kivrel {
namespace {

constexpr uint32_t kZ = 0, kZBack = 1, kOpacity = 2;
constexpr float kMinOpacity = 1e-6f;

struct SampleSpan {
  uint32_t start, count;
};

// What one pixel needs; the vectors keep their capacity from pixel to pixel.
class PixelMerge {
 public:
  PixelMerge(const DeepExrData& d, const AOVLayout* layout)
      : d_(d), C_(d.channelCount()), nA_(d.opacityCount()) {
    for (const DeepLayer& l : d.layers)
      slots_.push_back(layout && l.slot >= 0 && size_t(l.slot) < layout->slots.size()
                           ? &layout->slots[size_t(l.slot)]
                           : nullptr);
    acc_.resize(2 * C_), base_.resize(2 * C_), cand_.resize(2 * C_), cur_.resize(2 * C_);
    front_.resize(C_), acc_s_.resize(C_);
  }

  // The pixel's deep samples, C values each, into out; gives their number.
  uint32_t run(KtAOVSampleIterator* it, int px, int py, std::vector<float>* out);

 private:
  float* V(uint32_t r) { return &records_[size_t(r) * 2 * C_]; }
  float* F(uint32_t r) { return V(r) + C_; }

  void gather(KtAOVSampleIterator* it, int px, int py);
  void gatherRecord(KtAOVSampleIterator* it, float w);
  void orderByDepth();
  void walk(std::vector<float>* out);
  uint32_t slice(uint32_t i);
  void split(float* r, float E);
  void candidate();
  enum class Verdict { kMerge, kKeep, kSplit };
  Verdict test() const;
  bool sameKind() const;
  bool subpixel() const;
  void emit(std::vector<float>* out);
  void startSample();

  bool valid(const float* r) const {
    return !std::isnan(r[kZ]) && !std::isnan(r[kZBack]) && !(r[kZ] > r[kZBack]) && r[kZBack] != 0;
  }
  static bool isPoint(const float* r) { return r[kZ] == r[kZBack]; }
  bool isVolume(const float* r) const { return !isPoint(r); }
  // The one opacity of a record, or the mean of its three; and the opacity channel that goes
  // with colour component j.
  float meanOpacity(const float* v) const { return nA_ == 3 ? (v[2] + v[3] + v[4]) / 3 : v[kOpacity]; }
  uint32_t opacityOf(uint32_t j) const { return nA_ == 3 ? kOpacity + j : kOpacity; }
  bool empty(const float* r) const {
    for (uint32_t c = kOpacity; c < C_; ++c)
      if (r[C_ + c] != 0) return false;
    return true;
  }

  const DeepExrData& d_;
  const uint32_t C_, nA_;
  std::vector<const AOVSlot*> slots_;
  std::vector<float> records_;
  std::vector<SampleSpan> samples_;
  std::vector<uint32_t> order_;
  std::vector<std::pair<float, uint32_t>> heap_;
  std::vector<uint32_t> next_;  // per sample: its next record
  std::vector<float> acc_, base_, cand_, cur_, front_, acc_s_;
  float W_ = 0, invW_ = 0;
  float wa_ = 0.5f, wb_ = 0.5f;
  float wa_q_[3] = {}, wb_q_[3] = {};
  bool finished_ = false;
  uint32_t N_ = 0;
};

template <class T>
T ReadSlot(const KtAOVSampleIterator* it, const AOVSlot* s) {
  T v{};
  const uint8_t* at = s ? AOVValueAt(&it->cursor, s) : nullptr;
  if (at) std::memcpy(&v, at, std::min<size_t>(sizeof(T), AOVSlotSize(s->type)));
  return v;
}

// ---- gathering --------------------------------------------------------------------------

void PixelMerge::gather(KtAOVSampleIterator* it, int px, int py) {
  records_.clear(), samples_.clear();
  W_ = 0;
  const float half = d_.filter_width / 2;
  // Only the pixels of the bucket's sample buffer hold samples, so the footprint is walked
  // within them: the same merge as over the whole footprint, which a huge filter makes far
  // larger than any image.
  const float r = std::ceil((d_.filter_width - 1) / 2);
  const int64_t R = !(r > -1) ? -1 : r < float(INT32_MAX) ? int64_t(r) : INT32_MAX;
  const AOVSampleBuffer* b = it->cursor.buffer;
  if (!b) {
    invW_ = 0;
    return;
  }
  const int64_t dx0 = std::max<int64_t>(-R, int64_t(b->x0) - px),
                dx1 = std::min<int64_t>(R, int64_t(b->x1) - px);
  const int64_t dy0 = std::max<int64_t>(-R, int64_t(b->y0) - py),
                dy1 = std::min<int64_t>(R, int64_t(b->y1) - py);
  for (int64_t y = dy0; y <= dy1; ++y)
    for (int64_t x = dx0; x <= dx1; ++x) {
      const int dx = int(x), dy = int(y);
      KiAOVSampleIteratorInitPixel(it, px + dx, py + dy);
      while (KiAOVSampleIteratorGetNext(it)) {
        const KtPoint2 o = KiAOVSampleIteratorGetOffset(it);
        const float sx = float(dx) + o.x, sy = float(dy) + o.y;
        // A kernel is only defined inside its support; beyond it some give negative weights.
        if (std::fabs(sx) > half || std::fabs(sy) > half) continue;
        const float w = d_.filter_weight(sx, sy, d_.filter_width);
        if (w == 0 || std::isnan(w)) continue;
        W_ += w;
        const uint32_t start = uint32_t(records_.size() / (2 * C_));
        std::fill(acc_s_.begin(), acc_s_.end(), 0.0f);
        while (KiAOVSampleIteratorGetNextDepth(it)) gatherRecord(it, w);
        samples_.push_back({start, uint32_t(records_.size() / (2 * C_)) - start});
      }
    }
  invW_ = W_ > 0 ? 1 / W_ : 0;
}

void PixelMerge::gatherRecord(KtAOVSampleIterator* it, float w) {
  records_.resize(records_.size() + 2 * C_, 0.0f);
  float* V = &records_[records_.size() - 2 * C_];
  float* F = V + C_;
  for (size_t k = 0; k < d_.layers.size(); ++k) {
    const DeepLayer& l = d_.layers[k];
    const uint32_t c = l.first;
    if (l.type == DeepLayerType::kInt) {
      V[c] = std::bit_cast<float>(ReadSlot<int32_t>(it, slots_[k]));
    } else if (l.type == DeepLayerType::kTriple) {
      const KtRGB v = ReadSlot<KtRGB>(it, slots_[k]);
      const float in[3] = {v.r, v.g, v.b};
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t a = opacityOf(j);
        V[c + j] = in[j];
        if (l.premultiply) V[c + j] *= V[a];
        if (!l.filtered) continue;
        F[c + j] = (1 - acc_s_[a]) * V[c + j] * w;
        acc_s_[c + j] += (1 - acc_s_[a]) * V[c + j];
        V[c + j] *= w;
      }
    } else {
      const float v = ReadSlot<float>(it, slots_[k]);
      const float m = l.premultiply ? meanOpacity(V) : 1.0f;
      const float T = l.premultiply ? meanOpacity(acc_s_.data()) : 1.0f;
      V[c] = m * v;
      if (!l.filtered) continue;
      F[c] = V[c] * (1 - T) * w;
      acc_s_[c] += (1 - T) * V[c];
      V[c] *= w;
    }
  }
  for (uint32_t q = kOpacity; q < kOpacity + nA_; ++q) {
    F[q] = (1 - acc_s_[q]) * V[q] * w;
    acc_s_[q] += (1 - acc_s_[q]) * V[q];
    V[q] *= w;
  }
}

// ---- depth order ------------------------------------------------------------------------

// A k-way merge of the samples' front-to-back lists: the nearest next record first, and of
// equal depths the sample gathered later. A NaN depth sorts last; the walk skips it.
void PixelMerge::orderByDepth() {
  order_.clear(), heap_.clear(), next_.assign(samples_.size(), 0);
  const auto key = [&](uint32_t r) {
    const float z = V(r)[kZ];
    return std::isnan(z) ? -INFINITY : -z;
  };
  for (uint32_t s = 0; s < samples_.size(); ++s)
    if (samples_[s].count) heap_.push_back({key(samples_[s].start), s});
  std::make_heap(heap_.begin(), heap_.end());
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end());
    const uint32_t s = heap_.back().second;
    heap_.pop_back();
    order_.push_back(samples_[s].start + next_[s]);
    if (++next_[s] == samples_[s].count) continue;
    heap_.push_back({key(samples_[s].start + next_[s]), s});
    std::push_heap(heap_.begin(), heap_.end());
  }
  if (order_.empty()) return;
  // The closing record: the last one again with no share of the pixel, which flushes the
  // sample in progress.
  const uint32_t last = order_.back();
  records_.resize(records_.size() + 2 * C_);
  const uint32_t closing = uint32_t(records_.size() / (2 * C_)) - 1;
  std::memcpy(V(closing), V(last), sizeof(float) * C_);
  std::fill(F(closing), F(closing) + C_, 0.0f);
  order_.push_back(closing);
}

// ---- volume slices ----------------------------------------------------------------------

// Cuts the slice of the volume at order_[i] up to the nearest depth where another record
// starts or a volume of the same front ends, and takes the front parts of every record it
// spans into cur_. Gives the next index: i again, so that what remains is met once more.
uint32_t PixelMerge::slice(uint32_t i) {
  const uint32_t n = uint32_t(order_.size());
  float E = cur_[kZBack];
  uint32_t L = n - 1;
  for (uint32_t j = i + 1; j < n; ++j) {
    const float* r = V(order_[j]);
    if (!valid(r)) continue;
    if (isVolume(r) && r[kZ] == cur_[kZ]) {
      E = std::min(E, r[kZBack]);
      continue;
    }
    L = r[kZ] < E ? j : j - 1;
    E = std::min(E, r[kZ]);
    break;
  }
  const float Z = cur_[kZ];
  std::fill(cur_.begin(), cur_.end(), 0.0f);
  cur_[kZ] = Z, cur_[kZBack] = E;
  for (uint32_t j = i; j <= L; ++j) {
    float* r = V(order_[j]);
    if (!valid(r)) continue;
    if (isPoint(r)) {
      if (r[kZ] != cur_[kZ]) continue;
      std::memcpy(cur_.data(), r, sizeof(float) * 2 * C_);
      r[kZBack] = 0;
      continue;
    }
    split(r, E);
  }
  return i;
}

// Splits volume record r at depth E: cur_ gains its front part, r keeps the back part.
void PixelMerge::split(float* r, float E) {
  float* Fr = r + C_;
  float* cF = cur_.data() + C_;
  const float f = (E - r[kZ]) / (r[kZBack] - r[kZ]);
  float af[3], ab[3], Ff[3], Fb[3];
  for (uint32_t q = 0; q < nA_; ++q) {
    const float a = r[kOpacity + q];
    af[q] = a * f;
    ab[q] = 1 - af[q] != 0 ? 1 - (1 - a) / (1 - af[q]) : 0.0f;
    Ff[q] = a != 0 ? Fr[kOpacity + q] * f : 0.0f;
    Fb[q] = Fr[kOpacity + q] - Ff[q];
  }
  r[kZ] = E;
  if (r[kZBack] == E) r[kZBack] = 0;
  for (size_t k = 3; k < d_.layers.size(); ++k) {
    const DeepLayer& l = d_.layers[k];
    if (!l.colour) continue;
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t c = l.first + j, q = opacityOf(j) - kOpacity;
      const float front_v = f * r[c];
      cur_[c] += (1 - cur_[opacityOf(j)]) * front_v;
      cF[c] += f * Fr[c];
      const float keep = 1 - af[q];
      r[c] = keep != 0 ? (r[c] - front_v) / keep : 0.0f;
      Fr[c] -= f * Fr[c];
    }
  }
  for (uint32_t q = 0; q < nA_; ++q) {
    const uint32_t c = kOpacity + q;
    cur_[c] = 1 - (1 - af[q]) * (1 - cur_[c]);
    r[c] = ab[q];
    cF[c] += Ff[q];
    Fr[c] = Fb[q];
  }
}

// ---- merging ----------------------------------------------------------------------------

// cand_ = acc_ merged with cur_.
void PixelMerge::candidate() {
  const float* aV = acc_.data();
  const float* aF = aV + C_;
  const float* cV = cur_.data();
  const float* cF = cV + C_;
  float* V = cand_.data();
  float* F = V + C_;
  std::memcpy(V, aV, sizeof(float) * 2 * C_);
  float sa = 0, sb = 0;
  for (uint32_t q = 0; q < nA_; ++q) {
    const float a = aF[kOpacity + q], b = cF[kOpacity + q] * invW_;
    F[kOpacity + q] = a + b;
    wa_q_[q] = a + b != 0 ? a / (a + b) : 0.5f;
    wb_q_[q] = a + b != 0 ? b / (a + b) : 0.5f;
    sa += wa_q_[q], sb += wb_q_[q];
  }
  wa_ = sa / float(nA_), wb_ = sb / float(nA_);
  if (isPoint(aV) && isPoint(cV)) {
    V[kZ] = aV[kZ] * wa_ + cV[kZ] * wb_;
    V[kZBack] = aV[kZBack] * wa_ + cV[kZBack] * wb_;
  } else {
    V[kZ] = aV[kZ], V[kZBack] = cV[kZBack];
  }
  for (uint32_t q = 0; q < nA_; ++q)
    V[kOpacity + q] = aV[kOpacity + q] * wa_q_[q] + cV[kOpacity + q] * wb_q_[q];
  for (size_t k = 3; k < d_.layers.size(); ++k) {
    const DeepLayer& l = d_.layers[k];
    const uint32_t c = l.first;
    if (l.type == DeepLayerType::kInt || !l.filtered) {
      const uint32_t n = l.type == DeepLayerType::kTriple ? 3 : 1;
      std::memcpy(V + c, cV + c, sizeof(float) * n);
    } else if (l.type == DeepLayerType::kFloat) {
      V[c] = aV[c] + (1 - meanOpacity(aV) * invW_) * cV[c];
    } else {
      for (uint32_t j = 0; j < 3; ++j) V[c + j] = aV[c + j] + (1 - aV[opacityOf(j)] * invW_) * cV[c + j];
    }
  }
  for (uint32_t c = kOpacity + nA_; c < C_; ++c)
    F[c] = d_.channel_filtered[c] ? aF[c] + cF[c] * invW_ : cF[c];
}

// The depth, opacity and layer tests of cand_ against the sample's start; an integer layer
// that changes by more than its tolerance demands a split whatever the others say.
PixelMerge::Verdict PixelMerge::test() const {
  const float* cV = cand_.data();
  const float* cF = cV + C_;
  const float* bV = base_.data();
  const float* bF = bV + C_;
  bool ok = true;
  if (isPoint(cur_.data()) && isPoint(bV))
    ok = cV[kZ] - bV[kZBack] <= d_.depth_tolerance && cur_[kZBack] - cV[kZ] <= d_.depth_tolerance;
  for (uint32_t q = kOpacity; q < kOpacity + nA_; ++q)
    ok = ok && cF[q] - bF[q] <= d_.alpha_tolerance && bF[q] <= d_.alpha_tolerance;
  for (size_t k = 3; k < d_.layers.size(); ++k) {
    const DeepLayer& l = d_.layers[k];
    const uint32_t c = l.first;
    const float t = d_.channel_tolerance[c];
    if (l.type == DeepLayerType::kInt) {
      const int64_t delta = int64_t(std::bit_cast<int32_t>(cV[c])) - std::bit_cast<int32_t>(acc_[c]);
      if (float(std::llabs(delta)) > t) return Verdict::kSplit;
      continue;
    }
    const uint32_t n = l.type == DeepLayerType::kTriple ? 3 : 1;
    for (uint32_t j = 0; j < n; ++j) {
      const float in_front =
          l.type == DeepLayerType::kTriple ? front_[opacityOf(j)] : meanOpacity(front_.data());
      ok = ok && (l.filtered ? std::fabs(cF[c + j] - bF[c + j]) <= (1 - in_front) * t
                             : std::fabs(cV[c + j] - bV[c + j]) <= t);
    }
  }
  return ok ? Verdict::kMerge : Verdict::kKeep;
}

// Points merge with points and volumes with volumes; a NaN depth matches nothing.
bool PixelMerge::sameKind() const {
  const float* a = acc_.data();
  const float* c = cur_.data();
  for (float z : {a[kZ], a[kZBack], c[kZ], c[kZBack]})
    if (std::isnan(z)) return false;
  return isPoint(a) == isPoint(c);
}

// Records closer together than the pixel's footprint at their depth merge whatever their
// opacity.
bool PixelMerge::subpixel() const {
  if (!d_.subpixel_merge) return false;
  const float s = d_.orthographic ? 1.0f : cand_[kZ];
  return cur_[kZBack] - base_[kZ] <= (d_.pixel_size_x + d_.pixel_size_y) * s;
}

// ---- emitting ---------------------------------------------------------------------------

// Writes acc_ as a stand-alone deep sample over what lies in front of it, unless it carries
// nothing; the pixel is finished once every opacity channel in front reaches 1.
void PixelMerge::emit(std::vector<float>* out) {
  const float* aV = acc_.data();
  const float* aF = aV + C_;
  bool any = false;
  for (uint32_t c = kOpacity; c < C_ && !any; ++c) any = aV[c] != 0;
  for (uint32_t c = kZBack; c < C_ && !any; ++c) any = aF[c] != 0;
  if (!any) return;
  const size_t at = out->size();
  out->resize(at + C_);
  float* o = out->data() + at;
  for (size_t k = 0; k < d_.layers.size(); ++k) {
    const DeepLayer& l = d_.layers[k];
    const uint32_t c = l.first, n = l.type == DeepLayerType::kTriple ? 3 : 1;
    if (l.type == DeepLayerType::kInt || (!l.filtered && k != kOpacity)) {
      std::memcpy(o + c, aV + c, sizeof(float) * n);
      continue;
    }
    for (uint32_t j = 0; j < n; ++j) {
      const float a = l.type == DeepLayerType::kTriple ? front_[opacityOf(j)] : meanOpacity(front_.data());
      o[c + j] = a == 1 ? aV[c + j] : aF[c + j] / (1 - a);
    }
  }
  // NaN fails the comparison and becomes the least opacity too.
  for (uint32_t q = kOpacity; q < kOpacity + nA_; ++q)
    o[q] = o[q] > kMinOpacity ? std::min(o[q], 1.0f) : kMinOpacity;
  for (uint32_t c = 0; c < C_; ++c) front_[c] += aF[c];
  bool opaque = true;
  for (uint32_t q = kOpacity; q < kOpacity + nA_; ++q) opaque = opaque && front_[q] >= 1;
  ++N_;
  finished_ = opaque;
}

// A new output sample from cur_, its shares normalised by the footprint's weight.
void PixelMerge::startSample() {
  acc_ = cur_;
  for (uint32_t c = 0; c < C_; ++c)
    if (c < kOpacity + nA_ || d_.channel_filtered[c]) acc_[C_ + c] *= invW_;
  base_ = acc_;
}

// ---- the walk ---------------------------------------------------------------------------

void PixelMerge::walk(std::vector<float>* out) {
  std::fill(front_.begin(), front_.end(), 0.0f);
  N_ = 0, finished_ = false;
  bool first = true;
  const uint32_t n = uint32_t(order_.size());
  // Every turn uses up a record or advances a volume to the next depth of another record, so
  // the walk ends well before this; the bound only guards against arithmetic surprises. A turn
  // that slices volumes goes over every record that overlaps them, so the walk of a wide
  // footprint full of volumes takes seconds, and a render that is stopping does not wait for it.
  for (uint64_t turns = 0, limit = 16 * uint64_t(n) + 64, i = 0; turns < limit && !finished_; ++turns) {
    if (turns % 256 == 255 && RenderStopping()) return;
    while (i < n && !valid(V(order_[i]))) ++i;
    if (i >= n) {
      if (!first && !empty(acc_.data())) emit(out);
      return;
    }
    std::memcpy(cur_.data(), V(order_[i]), sizeof(float) * 2 * C_);
    const uint64_t next = isVolume(cur_.data()) ? slice(uint32_t(i)) : i + 1;
    if (first) {
      for (std::vector<float>* r : {&acc_, &base_, &cand_}) {
        std::memcpy(r->data(), cur_.data(), sizeof(float) * C_);
        std::fill(r->begin() + C_, r->end(), 0.0f);
      }
      first = false;
    }
    candidate();
    const Verdict verdict = test();
    const bool merge = empty(acc_.data()) || (verdict != Verdict::kSplit && sameKind() &&
                                              (subpixel() || verdict == Verdict::kMerge));
    if (merge) {
      acc_ = cand_;
      if (next >= n) {
        emit(out);
        return;
      }
    } else {
      emit(out);
      startSample();
    }
    i = next;
  }
}

uint32_t PixelMerge::run(KtAOVSampleIterator* it, int px, int py, std::vector<float>* out) {
  gather(it, px, py);
  orderByDepth();
  N_ = 0;
  if (!order_.empty() && W_ > 0) walk(out);
  return N_;
}

}  // namespace

void DeepMergeBucket(DeepExrData* d, KtAOVSampleIterator* samples, int x, int y, int width, int height) {
  DeepBucket* b = d ? d->bucketAt(x, y) : nullptr;
  if (!b || !samples || width <= 0 || height <= 0) return;
  const uint32_t C = d->channelCount();
  b->width = width, b->height = height;
  b->counts.assign(size_t(width) * size_t(height), 0);
  b->values.assign(C, {});
  PixelMerge merge(*d, samples->layout);
  std::vector<float> out;
  for (int py = y, p = 0; py < y + height; ++py)
    for (int px = x; px < x + width && !RenderStopping(); ++px, ++p) {
      out.clear();
      const uint32_t N = merge.run(samples, px, py, &out);
      b->counts[size_t(p)] = N;
      for (uint32_t c = 0; c < C; ++c)
        for (uint32_t s = 0; s < N; ++s)
          b->values[c].push_back(std::bit_cast<uint32_t>(out[size_t(s) * C + c]));
    }
  b->filled = true;
}

}  // namespace kivrel
