// Photometric profiles: the relative emission of a light for each direction of its own frame.
//
// A photometric light holds exactly one profile and multiplies its radiance by the profile's
// value in the direction of each sample. PhotometryIES holds one measured file;
// PhotometryNULL stands in whenever no usable file exists, so the light never has to ask
// which one it holds. A finished profile is immutable and read by every render thread.
#pragma once

#include <cstdint>
#include <vector>

#include "ki/types.h"

namespace kivrel {

class Photometry {
 public:
  virtual ~Photometry() = default;
  // The intensity toward a unit direction of the light's frame (from the light toward the
  // lit point), already multiplied by the file's scale.
  virtual float evaluate(const KtVector& direction) const = 0;
  // The peak intensity of the profile.
  virtual float scale() const = 0;
};

// No file, or a file that could not be read: no light in any direction.
class PhotometryNULL final : public Photometry {
 public:
  float evaluate(const KtVector&) const override { return 0.0f; }
  float scale() const override { return 0.0f; }
};

enum PhotometricType : int32_t { kPhotometricTypeC = 1, kPhotometricTypeB = 2, kPhotometricTypeA = 3 };

// "C", "B" or "A" for the three types, "?" for any other number a file may carry.
const char* PhotometricTypeLetter(int32_t type);

// Candela values converted to the renderer's units: one candela is 1/683.002 watts per steradian.
inline constexpr float kCandelaPerWatt = 683.002f;

// One parsed file. Created empty, filled field by field by the reader, then only read.
class PhotometryIES final : public Photometry {
 public:
  float evaluate(const KtVector& direction) const override;
  float scale() const override { return intensity_scale * peak_candela; }

  KtString format_name;
  int32_t tilt_geometry = 0;
  int32_t tilt_count = 0;
  std::vector<float> tilt_angles;
  std::vector<float> tilt_factors;
  int32_t lamp_count = 0;
  float lumens_per_lamp = 0.0f;
  float candela_multiplier = 0.0f;
  int32_t vertical_count = 0;
  int32_t horizontal_count = 0;
  int32_t value_count = 0;
  int32_t photometric_type = 0;
  int32_t units_type = 0;
  float width = 0.0f, length = 0.0f, height = 0.0f;
  float ballast_factor = 0.0f;
  float ballast_lamp_factor = 0.0f;
  float input_watts = 0.0f;
  std::vector<float> vertical_angles;
  std::vector<float> horizontal_angles;
  float intensity_scale = 0.0f;
  float peak_candela = 0.0f;
  // Vertical index i of horizontal index j is entry j * vertical_count + i.
  std::vector<float> candela;

 private:
  float evaluateTypeC(const KtVector& d) const;
  float evaluateTypeB(const KtVector& d) const;
  // The blend of the four values around vertical index iv and horizontal index ih.
  float blend(int32_t iv, float fv, int32_t ih, float fh) const;
};

}  // namespace kivrel
