// The AOV calls of shaders and plug-ins: declare an AOV, ask whether the render outputs it, and
// write or read it in the camera sample that the shading context descends from.
#include <cmath>
#include <cstring>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "context/render_context.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/runtime.h"
#include "ki/aov.h"
#include "ki/msg.h"
#include "scene/options.h"

namespace kivrel {
namespace {

AOVLayout* CurrentLayout() {
  RenderContext* context = TheRenderContext();
  return context && context->output_registry ? &context->output_registry->layout : nullptr;
}

// The cursor of the camera sample that the context descends from; only contexts whose rays
// carry the sample's context data write AOVs.
AOVSampleCursor* SampleCursor(const KtShaderGlobals* sg) {
  if (!sg || !sg->context_data) return nullptr;
  const ThreadShadingRecord* record = ThreadRecord(sg->tid);
  AOVSampleCursor* cursor = record ? record->cursor : nullptr;
  return cursor && cursor->active ? cursor : nullptr;
}

bool Finite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

const char* SlotName(const AOVSlot* slot) { return slot ? slot->name.c_str() : "<NULL>"; }

// The options' clamp when it applies to AOVs, then the bad-pixel colour for a value that is
// not finite.
void CheckColor(const KtShaderGlobals* sg, const AOVSlot* slot, KtRGB* rgb, float* alpha) {
  const OptionsData* o = g_options;
  if (o && o->AA_sample_clamp_affects_aovs) {
    // A NaN must come through the clamp to be caught below; fmin would turn it into the clamp.
    const float c = o->AA_sample_clamp;
    for (float* x : {&rgb->r, &rgb->g, &rgb->b})
      if (*x > c) *x = c;
  }
  const float v[4] = {rgb->r, rgb->g, rgb->b, alpha ? *alpha : 0.0f};
  if (Finite(v, alpha ? 4 : 3)) return;
  if (alpha)
    MsgWarningMask(KI_LOG_NAN,
                   "ignoring infinity/NaN aov sample in pixel (%d,%d), rgba=(%.9g,%.9g,%.9g,%.9g), aov='%s'",
                   int(sg->pixel_x), int(sg->pixel_y), double(v[0]), double(v[1]), double(v[2]), double(v[3]),
                   SlotName(slot));
  else
    MsgWarningMask(
        KI_LOG_NAN, "ignoring infinity/NaN aov sample in pixel (%d,%d), rgb=(%.9g,%.9g,%.9g), aov='%s'",
        int(sg->pixel_x), int(sg->pixel_y), double(v[0]), double(v[1]), double(v[2]), SlotName(slot));
  *rgb = o ? o->error_color_bad_pixel : KtRGB{0, 0, 0};
  if (alpha) *alpha = 1;
}

// The setter of each value type: what it checks, the source type it writes as and the writer.
template <class T>
struct AOVSetter;

template <>
struct AOVSetter<bool> {
  static constexpr uint8_t kType = KI_TYPE_INT;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, bool v) {
    const int value = v ? 1 : 0;
    return AOVSetIntValue(c, s, &value, kType);
  }
};
template <>
struct AOVSetter<int> {
  static constexpr uint8_t kType = KI_TYPE_INT;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, int v) {
    return AOVSetIntValue(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<float> {
  static constexpr uint8_t kType = KI_TYPE_FLOAT;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, float v) {
    return AOVSetFltValue(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<KtRGB> {
  static constexpr uint8_t kType = KI_TYPE_RGB;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals* sg, KtRGB v) {
    CheckColor(sg, s, &v, nullptr);
    return AOVSetRGBValue(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<KtRGBA> {
  static constexpr uint8_t kType = KI_TYPE_RGBA;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals* sg, KtRGBA v) {
    KtRGB rgb{v.r, v.g, v.b};
    CheckColor(sg, s, &rgb, &v.a);
    v.r = rgb.r, v.g = rgb.g, v.b = rgb.b;
    return AOVSetRGBAValue(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<KtVector> {
  static constexpr uint8_t kType = KI_TYPE_POINT;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, KtVector v) {
    return AOVSetVec3Value(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<KtPoint2> {
  static constexpr uint8_t kType = KI_TYPE_POINT2;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, KtPoint2 v) {
    return AOVSetPnt2Value(c, s, &v, kType);
  }
};
template <>
struct AOVSetter<void*> {
  static constexpr uint8_t kType = KI_TYPE_POINTER;
  static bool write(AOVSampleCursor* c, const AOVSlot* s, const KtShaderGlobals*, void* v) {
    return AOVSetPtrValue(c, s, &v, kType);
  }
};

template <class T>
bool SetAOV(const KtShaderGlobals* sg, const KtString& name, T value) {
  AOVSampleCursor* cursor = SampleCursor(sg);
  AOVLayout* layout = CurrentLayout();
  if (!cursor || !layout) return false;
  const AOVSlot* slot = FindAOVSlot(layout, name, AOVSetter<T>::kType);
  return AOVSetter<T>::write(cursor, slot, sg, value);
}

// A getter copies the bytes of its own width as they are stored (a Bool copies the stored byte).
template <class T>
bool GetAOV(const KtShaderGlobals* sg, const KtString& name, uint8_t type, T* value) {
  AOVSampleCursor* cursor = SampleCursor(sg);
  AOVLayout* layout = CurrentLayout();
  if (!cursor || !layout || layout->slots.empty() || !value) return false;
  const AOVSlot* slot = FindAOVSlot(layout, name, type);
  return slot && AOVGetValue(cursor, slot, value, sizeof(T));
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE bool KiAOVRegister(const char* name, int type, uint32_t blend_mode) {
  RenderContext* context = TheRenderContext();
  if (!TheRuntime().active.load(std::memory_order_acquire) || !context || !context->aov_registry)
    return false;
  return NoThrow("KiAOVRegister()", false, [&] {
    return RegisterAOV(context->aov_registry, KtString(name), uint8_t(type), blend_mode, 0);
  });
}

KI_VISIBLE bool KiAOVEnabledKtString(const KtString& name, uint8_t type) {
  AOVLayout* layout = CurrentLayout();
  return layout && FindAOVSlot(layout, name, type);
}

KI_VISIBLE bool KiAOVEnabled(const char* name, uint8_t type) {
  return KiAOVEnabledKtString(KtString(name), type);
}

// Vec and Pnt write as POINT; each getter looks its slot up under its own type.
#define KI_AOV_DEFINE(X, T, TYPE)                                                                    \
  KI_VISIBLE bool KiAOVSet##X##KtString(const KtShaderGlobals* sg, const KtString& name, T value) {  \
    return SetAOV(sg, name, value);                                                                  \
  }                                                                                                  \
  KI_VISIBLE bool KiAOVSet##X(const KtShaderGlobals* sg, const char* name, T value) {                \
    return SetAOV(sg, KtString(name), value);                                                        \
  }                                                                                                  \
  KI_VISIBLE bool KiAOVGet##X##KtString(const KtShaderGlobals* sg, const KtString& name, T* value) { \
    return GetAOV(sg, name, TYPE, value);                                                            \
  }                                                                                                  \
  KI_VISIBLE bool KiAOVGet##X(const KtShaderGlobals* sg, const char* name, T* value) {               \
    return GetAOV(sg, KtString(name), TYPE, value);                                                  \
  }

KI_AOV_DEFINE(Bool, bool, KI_TYPE_INT)
KI_AOV_DEFINE(Int, int, KI_TYPE_INT)
KI_AOV_DEFINE(Flt, float, KI_TYPE_FLOAT)
KI_AOV_DEFINE(RGB, KtRGB, KI_TYPE_RGB)
KI_AOV_DEFINE(RGBA, KtRGBA, KI_TYPE_RGBA)
KI_AOV_DEFINE(Vec, KtVector, KI_TYPE_POINT)
KI_AOV_DEFINE(Pnt, KtPoint, KI_TYPE_POINT)
KI_AOV_DEFINE(Pnt2, KtPoint2, KI_TYPE_POINT2)
KI_AOV_DEFINE(Ptr, void*, KI_TYPE_POINTER)

KI_END_DECLS
