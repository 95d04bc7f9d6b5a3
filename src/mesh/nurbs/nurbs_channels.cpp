/*
 * Turns a node's varying user arrays into flat float channels for the tessellator and the results
 * back into arrays. The constructor selects and converts the channels, TessellateNurbs fills each
 * channel's out pointer, and store builds new arrays from that. The out block starts
 * uninitialised, so store has to come after a successful tessellation.
 */
#include "mesh/nurbs/nurbs_channels.h"

#include "ki/array.h"
#include "ki/msg.h"
#include "ki/user_params.h"
#include "mesh/subdiv/user_data_floats.h"
#include "scene/param_values.h"
#include "scene/user_params.h"

namespace kivrel {
namespace {

bool IsChannel(const KtUserParamEntry& e) { return e.category == KI_USERDEF_VARYING && !e.name.empty(); }

// The warnings of the common user-data check, which would otherwise meet this data only
// after its count had been read past.
bool CountFits(const KtNode* node, const KtUserParamEntry& e, uint64_t points) {
  const KtArray* a = e.value.ARRAY;
  if (!a) {
    KiMsgWarning("%s: varying user data is missing list array or is not an array -- disabling user-data '%s'",
                 NodeName(node), e.name.c_str());
    return false;
  }
  // UserDataToFloats is handed the array but no point count, while its target is sized by points,
  // so a longer array is refused as well as a shorter one.
  if (a->nelements != points) {
    KiMsgWarning("%s: varying user-data count wrong! (found %d expected %d) -- disabling user-data '%s'",
                 NodeName(node), int(a->nelements), int(points), e.name.c_str());
    return false;
  }
  return true;
}

// A vertex's value of an ARRAY channel: a FLOAT array of the channel's floats.
void StoreSubArrays(KtArray* array, uint32_t stride, const float* in) {
  auto* subs = static_cast<KtArray**>(array->data);
  for (uint32_t i = 0; i < array->nelements; ++i)
    subs[i] = KiArrayConvert(stride, 1, KI_TYPE_FLOAT, in + size_t(i) * stride);
}

}  // namespace

NurbsUserData::NurbsUserData(KtNode* node, uint64_t points, uint64_t vertices) : vertices_(vertices) {
  const uint32_t received = selectChannels(node, points);
  if (received > kMaxChannels)
    KiMsgWarning("[nurbs] only can deal with %d channels of user-data (received %d)", int(kMaxChannels),
                 int(received));
  allocate(node, points, vertices);
}

uint32_t NurbsUserData::selectChannels(KtNode* node, uint64_t points) {
  uint32_t received = 0;
  for (uint32_t i = 0; i < node->m_num_user_entries; ++i) {
    const KtUserParamEntry& e = node->m_user_entries[i];
    if (!IsChannel(e)) continue;
    if (!CountFits(node, e, points)) {
      NodeDisableUserParam(node, i);
      continue;
    }
    // Entries that failed the count check use up no channel. With ten fitting entries the last two
    // are disabled and 10 is returned, while count_ stops at 8.
    if (++received > kMaxChannels) {
      NodeDisableUserParam(node, i);
      continue;
    }
    if (e.value.ARRAY->type == KI_TYPE_ARRAY)
      KiMsgWarning("[nurbs] %s: does not allow user-defs of type ARRAY", NodeName(node));
    // Only the index is kept, so entries must hold their places in m_user_entries until store has
    // run.
    entries_[count_] = i;
    channels_[count_++].stride = UserDataFloatCount(e.value.ARRAY);
  }
  return received;
}

// The channels share one block in and one out, each sized by its own stride.
void NurbsUserData::allocate(const KtNode* node, uint64_t points, uint64_t vertices) {
  // With 16 points and strides 3 and 1, the block holds 64 floats and the second channel starts at
  // float 48.
  uint64_t in = 0, out = 0;
  for (uint32_t c = 0; c < count_; ++c) {
    in += points * channels_[c].stride;
    out += vertices * channels_[c].stride;
  }
  in_.allocate(in);
  out_.allocate(out);
  // The channels' pointers stay null here, so ok() must be checked before they are used.
  if (!ok()) return;
  in = out = 0;
  for (uint32_t c = 0; c < count_; ++c) {
    NurbsChannel& ch = channels_[c];
    float* values = in_.data() + in;
    UserDataToFloats(node->m_user_entries[entries_[c]].value.ARRAY, int(ch.stride), values);
    ch.values = values;
    ch.out = out_.data() + out;
    in += points * ch.stride;
    out += vertices * ch.stride;
  }
}

void NurbsUserData::store(KtNode* node) {
  for (uint32_t c = 0; c < count_; ++c) {
    KtUserParamEntry& e = node->m_user_entries[entries_[c]];
    const uint8_t type = e.value.ARRAY->type;
    KtArray* fresh = KiArrayAllocate(uint32_t(vertices_), 1, type);
    // The old array has a value per control point, which no longer suits the vertices, so the
    // parameter is disabled.
    if (!fresh) {
      NodeDisableUserParam(node, entries_[c]);
      continue;
    }
    const NurbsChannel& ch = channels_[c];
    if (type == KI_TYPE_ARRAY)
      StoreSubArrays(fresh, ch.stride, ch.out);
    else if (type == KI_TYPE_POINTER || type == KI_TYPE_NODE)
      KiMsgWarning("attempting to subdivide pointer data type!");
    else
      FloatsToUserData(fresh, ch.stride, ch.out);
    // The new array is destroyed here only if the node did not take it.
    if (!NodeSetArrayValue(node, e.name, fresh)) KiArrayDestroy(fresh);
  }
}

}  // namespace kivrel
