// The varying user data of a NURBS surface as float channels: one value a control point read
// before the tessellation, one a vertex written back after it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "mesh/nurbs/scratch.h"
#include "mesh/nurbs/tessellate.h"
#include "scene/node.h"

namespace kivrel {

class NurbsUserData {
 public:
  static constexpr uint32_t kMaxChannels = 8;

  // Takes the node's varying user parameters in order as channels. One that is not an array
  // of a value a control point is disabled with the common user-data warning, and so are
  // those beyond the eighth, with one warning for the node.
  NurbsUserData(KtNode* node, uint64_t points, uint64_t vertices);
  // False after an allocation failure.
  bool ok() const { return in_.ok() && out_.ok(); }
  std::span<const NurbsChannel> channels() const { return {channels_.data(), count_}; }
  // Replaces each channel's array by one of a value a vertex, of its own element type.
  void store(KtNode* node);

 private:
  uint32_t selectChannels(KtNode* node, uint64_t points);
  void allocate(const KtNode* node, uint64_t points, uint64_t vertices);

  std::array<NurbsChannel, kMaxChannels> channels_{};
  std::array<uint32_t, kMaxChannels> entries_{};  // user parameter of each channel
  uint32_t count_ = 0;
  uint64_t vertices_ = 0;
  ScratchBlock<float> in_, out_;
};

}  // namespace kivrel
