// The record behind the exported MIS families: a complete reflectance model followed by the
// view direction and a one-entry cache. The loops ask for the value and the density of one
// light direction in turn, and after a sample for both of the sampled direction; the cache
// makes each such pair one evaluation, and a pair after a sample none.
#pragma once

#include <new>
#include <type_traits>

#include "bsdf/bsdf.h"
#include "context/render_context.h"
#include "core/mem_pool.h"
#include "math/vector.h"

namespace kivrel {

// B is final, so that nothing can move its Bsdf away from offset 0, and the record's address
// is the model's: a record handed on with a null sample callback is run as a Bsdf.
template <class B>
struct BrdfMisData {
  static_assert(std::is_base_of_v<Bsdf, B> && std::is_final_v<B>);

  B bsdf;
  KtVector view;  // wo: the ray direction of the shading point, negated
  KtVector cached_wi = {0, 0, 0};
  KtRGB cached_value = {0, 0, 0};
  float cached_pdf = 0;

  // The cached entry for wi, evaluated first unless wi matches it exactly.
  void lookup(const KtVector& wi) {
    if (wi == cached_wi) return;
    cached_wi = wi;
    cached_pdf = 0;  // some models leave the density unwritten below the horizon
    cached_value = bsdf.eval(&view, &wi, &cached_pdf);
  }

  // A sampled direction, which becomes the cached entry, or the zero vector.
  KtVector draw(float u, float v) {
    RayDifferential wi;
    KtRGB weight;
    float pdf;
    if (!bsdf.sample(nullptr, &view, &wi, &weight, &pdf, u, v)) return {0, 0, 0};
    cached_wi = wi.dir;
    cached_pdf = pdf;
    cached_value = weight * pdf;
    return wi.dir;
  }
};

// A record for the shading point of sg, from the sample pool of its thread; make() builds the
// model. Null when the thread has no pool.
template <class B, class Make>
void* CreateBrdfMisData(const KtShaderGlobals* sg, Make make) {
  static_assert(alignof(BrdfMisData<B>) <= 8, "the pool aligns to 8 bytes");
  MemPool* pool = sg ? SamplePoolOf(sg->tid) : nullptr;
  void* memory = pool ? MemPoolAlloc(sizeof(BrdfMisData<B>), pool) : nullptr;
  if (!memory) return nullptr;
  return new (memory) BrdfMisData<B>{make(), -sg->ray_dir};
}

template <class B>
KtRGB BrdfMisValue(void* data, const KtVector* wi) {
  if (!data || !wi) return {0, 0, 0};
  auto* record = static_cast<BrdfMisData<B>*>(data);
  record->lookup(*wi);
  return record->cached_value;
}

template <class B>
float BrdfMisDensity(void* data, const KtVector* wi) {
  if (!data || !wi) return 0.0f;
  auto* record = static_cast<BrdfMisData<B>*>(data);
  record->lookup(*wi);
  return record->cached_pdf;
}

template <class B>
KtVector BrdfMisSample(void* data, float u, float v) {
  return data ? static_cast<BrdfMisData<B>*>(data)->draw(u, v) : KtVector{0, 0, 0};
}

}  // namespace kivrel

// The four exports of a family P over the model class B: CreateData takes the context sg and
// the parameters PARAMS, and builds the model with the constructor arguments that follow.
#define KI_BRDF_MIS_FAMILY(P, B, PARAMS, ...)                                                               \
  KI_VISIBLE void* P##CreateData PARAMS {                                                                   \
    return ::kivrel::CreateBrdfMisData<B>(sg, [&] { return B(__VA_ARGS__); });                              \
  }                                                                                                         \
  KI_VISIBLE KtRGB P##BRDF(void* data, const KtVector* wi) { return ::kivrel::BrdfMisValue<B>(data, wi); }  \
  KI_VISIBLE float P##PDF(void* data, const KtVector* wi) { return ::kivrel::BrdfMisDensity<B>(data, wi); } \
  KI_VISIBLE KtVector P##Sample(void* data, float u, float v) {                                             \
    return ::kivrel::BrdfMisSample<B>(data, u, v);                                                          \
  }
