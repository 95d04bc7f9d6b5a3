// Each lobe against its own density: the mean sample weight is the integral of eval, the
// integral of the density is the share of samples that succeed, and sample agrees with eval
// on the directions it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "bsdf/diffuse.h"
#include "bsdf/microfacet.h"

namespace kivrel {
namespace {

constexpr double kPi = 3.14159265358979;
const KtVector kN = {0, 0, 1};
const KtVector kTangentU = {1, 0, 0}, kTangentV = {0, 1, 0};

// A flat, unbumped surface seen along -wo.
KtShaderGlobals FlatSurface(const KtVector& wo) {
  KtShaderGlobals sg = {};
  sg.normal = sg.normal_facing = sg.normal_unbumped = kN;
  sg.geo_normal = sg.geo_normal_facing = kN;
  sg.ray_dir = -wo;
  return sg;
}

KtVector ViewAt(double theta_deg, double phi_deg) {
  const double t = theta_deg * kPi / 180, p = phi_deg * kPi / 180;
  return {float(std::sin(t) * std::cos(p)), float(std::sin(t) * std::sin(p)), float(std::cos(t))};
}

// The hemisphere in cells of equal angle, so that the shape of a lobe is compared as well as
// its total.
constexpr int kBins = 12;
int BinOf(const KtVector& w) {
  const double t = std::acos(std::min(1.0, std::max(0.0, double(w.z)))), p = std::atan2(w.y, w.x) + kPi;
  return std::min(kBins - 1, int(t / (0.5 * kPi) * kBins)) * kBins +
         std::min(kBins - 1, int(p / (2 * kPi) * kBins));
}

struct Integrals {
  double value = 0, density = 0;
  double bins[kBins * kBins] = {};
};

// Midpoint quadrature over the hemisphere; Lommel-Seeliger's eval and density lack the cosine.
Integrals Quadrature(Bsdf& b, const KtVector& wo, bool times_cosine) {
  constexpr int kTheta = 480, kPhi = 960;
  const double dt = 0.5 * kPi / kTheta, dp = 2 * kPi / kPhi;
  Integrals sum;
  for (int i = 0; i < kTheta; ++i) {
    const double t = (i + 0.5) * dt, w = std::sin(t) * dt * dp;
    const double c = times_cosine ? std::cos(t) : 1.0;
    for (int j = 0; j < kPhi; ++j) {
      const double p = (j + 0.5) * dp;
      const KtVector wi = {float(std::sin(t) * std::cos(p)), float(std::sin(t) * std::sin(p)),
                           float(std::cos(t))};
      float pdf = 0;
      const double f = b.eval(&wo, &wi, &pdf).r * c * w;
      sum.value += f;
      sum.bins[BinOf(wi)] += f;
      sum.density += pdf * c * w;
    }
  }
  return sum;
}

struct SampleStats {
  double mean_weight = 0, success = 0;
  double bins[kBins * kBins] = {};
};

// Jittered strata; a failed sample counts as 0. Each success is checked against eval.
SampleStats Stratified(Bsdf& b, KtShaderGlobals* sg, const KtVector& wo, bool times_cosine) {
  constexpr int kSide = 320;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> jitter(0, 1);
  SampleStats s;
  int checked = 0;
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j) {
      const float u = (i + jitter(rng)) / kSide, v = (j + jitter(rng)) / kSide;
      RayDifferential wi = {};
      KtRGB weight = {};
      float pdf = 0;
      if (!b.sample(sg, &wo, &wi, &weight, &pdf, u, v)) continue;
      s.success += 1;
      s.mean_weight += weight.r;
      s.bins[BinOf(wi.dir)] += weight.r;
      if (pdf > 0.5f && (++checked % 97) == 0) {
        float eval_pdf = -1;
        const KtRGB f = b.eval(&wo, &wi.dir, &eval_pdf);
        const float c = times_cosine ? Dot(kN, wi.dir) : 1.0f;
        EXPECT_NEAR(eval_pdf / pdf, 1.0f, 2e-3f) << u << " " << v;
        EXPECT_NEAR(f.r * c / (eval_pdf * c), weight.r, 2e-3f * weight.r) << u << " " << v;
      }
    }
  }
  s.mean_weight /= double(kSide) * kSide;
  for (double& bin : s.bins) bin /= double(kSide) * kSide;
  s.success /= double(kSide) * kSide;
  return s;
}

enum class Model { kBeckmann, kGgx, kOrenNayar, kLommelSeeliger };

const struct Case {
  Model model;
  float rx, ry;
  double theta, phi;
  double albedo;  // known value, or 0 for none
} kCases[] = {
    {Model::kBeckmann, 0.6f, 0.6f, 0, 0, 0.856},
    {Model::kBeckmann, 0.3f, 0.3f, 60, 0, 0.924},
    {Model::kBeckmann, 0.15f, 0.5f, 60, 30, 0},
    {Model::kBeckmann, 0.4f, 0.4f, 0.3, 0, 0},  // just off normal incidence: the Newton path
    {Model::kGgx, 0.3f, 0.3f, 0, 0, 0},
    {Model::kGgx, 0.5f, 0.5f, 60, 0, 0},
    {Model::kGgx, 0.5f, 0.2f, 60, 45, 0},
    {Model::kOrenNayar, 0.0f, 0, 0, 0, 1},
    {Model::kOrenNayar, 0.5f, 0, 60, 0, 0},
    {Model::kLommelSeeliger, 0, 0, 0, 0, (1 - std::log(2.0)) / 2},  // the integral of c / (2 (1 + c)) dc
    {Model::kLommelSeeliger, 0, 0, 60, 0, 0},
};

TEST(LobeSampling, MeanWeightMatchesQuadratureAndDensityMatchesSuccessShare) {
  for (const Case& c : kCases) {
    const KtVector wo = ViewAt(c.theta, c.phi);
    KtShaderGlobals sg = FlatSurface(wo);
    alignas(16) unsigned char storage[sizeof(MicrofacetBsdf) + sizeof(OrenNayarBsdf)];
    Bsdf* b = nullptr;
    switch (c.model) {
      case Model::kBeckmann:
      case Model::kGgx:
        b = new (storage)
            MicrofacetBsdf(&sg, c.model == Model::kGgx, nullptr, &kTangentU, &kTangentV, c.rx, c.ry);
        break;
      case Model::kOrenNayar:
        b = new (storage) OrenNayarBsdf(kN, kN, c.rx, FrameKind::kShirley);
        break;
      case Model::kLommelSeeliger:
        b = new (storage) LommelSeeligerBsdf(kN, kN);
        break;
    }
    const bool ls = c.model == Model::kLommelSeeliger;
    const Integrals q = Quadrature(*b, wo, ls);
    const SampleStats s = Stratified(*b, &sg, wo, ls);
    const std::string name = "model " + std::to_string(int(c.model)) + " roughness " + std::to_string(c.rx) +
                             "/" + std::to_string(c.ry) + " at " + std::to_string(c.theta);
    EXPECT_NEAR(s.mean_weight, q.value, 0.01 * q.value) << name;
    EXPECT_NEAR(q.density, s.success, 0.01 * s.success) << name;
    for (int i = 0; i < kBins * kBins; ++i)
      EXPECT_NEAR(s.bins[i], q.bins[i], 0.003 + 0.03 * q.bins[i]) << name << " cell " << i;
    if (c.albedo > 0) {
      EXPECT_NEAR(q.value, c.albedo, 0.005) << name;
    }
  }
}

}  // namespace
}  // namespace kivrel
