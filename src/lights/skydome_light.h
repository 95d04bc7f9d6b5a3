// skydome_light: what the universe's cache flush and the tests reach of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ki/array.h"
#include "lights/importance_map.h"
#include "lights/light_common.h"

namespace kivrel {

// What a skydome light owns. Written by update, except the energy check, which the first
// shading points run under the lock.
struct SkydomeLocal {
  LightLocal common;
  KtArray* inverse = nullptr;   // world-to-light matrix a key
  const KtNode* links[3] = {};  // the nodes linked to the colour's channels
  std::mutex lock;              // the energy check
  ImportanceMap map;            // the sky's own, never shared
  uint32_t color_index = 0;
  uint8_t format_in_use = 0;  // the format the map was built for
  bool identity = true;       // every matrix key is exactly the identity
  bool importance = false;    // the colour is linked
  std::atomic<bool> disabled{false};
  std::atomic<bool> null_energy{false};
  std::atomic<bool> energy_checked{false};
};

// The colour of the sky at (u, v) of the equal-area square, through the format's mapping.
KtRGB SkydomeTexel(void* light, uint8_t tid, float u, float v, float du, float dv);
// Builds the map if needed and runs the energy check once; false when no light comes of it
// at this point.
bool SkydomeEnsureMap(const KtNode* light, uint8_t tid);
// Makes the next update rebuild a built map and check its energy again.
void SkydomeForgetEnergyCheck(KtNode* light);

}  // namespace kivrel
