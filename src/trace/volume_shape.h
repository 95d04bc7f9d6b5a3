// The kind data of a "volume" shape, as tracing sees it: the library's table first, so that
// sampling reaches the library from any volume record, then the library's record of the
// volume.
#pragma once

#include <cstdint>

#include "ki/volume.h"
#include "trace/shape_record.h"

namespace kivrel {

struct VolumeShape {
  KtVolumeMethods* methods;  // null while no library is loaded, or when making the volume failed
  KtVolumeData volume;       // filled by the library
  float step;                // the step in use: "step_size", or the library's when that is 0
  uint8_t loaded_at_init;    // initialisation loaded the library (or tried to)
};

// The volume record of a shape node, or null when it is no volume.
inline VolumeShape* VolumeShapeOf(const KtNode* node) {
  const KtShapeData* data = ShapeDataOf(node);
  return data && data->kind == KI_SHAPE_VOLUME ? static_cast<VolumeShape*>(data->kind_data) : nullptr;
}

}  // namespace kivrel
