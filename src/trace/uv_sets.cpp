// Uv sets: a POINT2 user parameter read at the corners of the hit triangle, through the
// interpolation record that the mesh made for the shading point.
#include "trace/uv_sets.h"

#include <atomic>

#include "ki/array.h"
#include "ki/msg.h"
#include "ki/shader_globals_queries.h"
#include "scene/array.h"
#include "scene/user_params.h"
#include "trace/hit_data.h"
#include "trace/shape_record.h"
#include "trace/user_data.h"

namespace kivrel {
namespace {

std::atomic<bool> g_companion_told{false};

bool OnMesh(const KtShaderGlobals* sg) {
  const KtShapeData* data = sg ? ShapeDataOf(sg->object) : nullptr;
  return data && data->kind == KI_SHAPE_POLYMESH;
}

// The companion's entry at a corner's face-vertex position; 0 for one its checks refuse.
uint32_t CompanionIndex(const KtArray* companion, uint32_t at) {
  const uint32_t i = KiArrayGetUIntFunc(companion, at, "", 0);
  const bool valid = companion && (companion->type == KI_TYPE_UINT || companion->type == KI_TYPE_INT) &&
                     at < ArrayElementCount(companion);
  return valid ? i : 0;
}

// The index array of an indexed set, or null after the once-only warning.
const KtArray* CompanionOf(const KtUserParamEntry* r, const UserDataContext* c) {
  const KtNode* owner = r->owner;
  if (owner && r->index >= 0 && r->index < int32_t(owner->m_num_user_entries) &&
      owner->m_user_entries[r->index].category != KI_USERDEF_UNDEFINED) {
    const UserDataArrays* own = FindUserDataSubstitute(c->substitutes, r);
    return own ? own->indices : owner->m_user_entries[r->index].value.ARRAY;
  }
  if (!g_companion_told.exchange(true, std::memory_order_relaxed))
    KiMsgWarning("indexed parameter '%s' companion parameter '%s' is missing or disabled!", r->name.c_str(),
                 IndexedCompanionName(r->name).c_str());
  return nullptr;
}

bool ReadCorners(const KtUserParamEntry* r, const UserDataContext* c, KtPoint2 uv[3]) {
  const KtArray* values = UserDataValues(c, r);
  const KtArray* companion = nullptr;
  if (r->category == KI_USERDEF_INDEXED && !(companion = CompanionOf(r, c))) return false;
  for (int i = 0; i < 3; ++i) {
    const UserDataTerm& t = c->terms[i];
    uint32_t at = 0;
    switch (r->category) {
      case KI_USERDEF_UNIFORM:
        at = uint32_t(c->prim);
        break;
      case KI_USERDEF_VARYING:
        at = t.vertex;
        break;
      case KI_USERDEF_INDEXED:
        at = CompanionIndex(companion, t.face_vertex);
        break;
      default:
        return false;
    }
    if (!ArrayReadElement(values, at, KI_TYPE_POINT2, &uv[i])) return false;
  }
  return true;
}

}  // namespace

bool ShaderGlobalsGetUVSet(const KtShaderGlobals* sg, const KtString& name, KtPoint2 uv[3]) {
  if (!OnMesh(sg)) return false;
  // The mesh's own uvs: the query may load the triangle into the context's hit data.
  if (name.empty()) return KiShaderGlobalsGetVertexUVs(const_cast<KtShaderGlobals*>(sg), uv);
  const auto* c =
      sg->hit_data ? static_cast<const UserDataContext*>(sg->hit_data->user_data_context) : nullptr;
  if (!c || c->n != 3) return false;
  const KtUserParamEntry* r = LookUpUserData(name, sg);
  if (!r || r->type != KI_TYPE_POINT2) return false;
  if (r->category == KI_USERDEF_CONSTANT) {
    uv[0] = uv[1] = uv[2] = r->value.PNT2;
    return true;
  }
  return ReadCorners(r, c, uv);
}

}  // namespace kivrel
