// Filtered texture lookups at a shading point, by file name and through handles: how the
// context's coordinates and the caller's parameters become the texture system's options, the
// blur rules by the kind of ray that reached the point, the per-point memos, gamma and the
// failure answer.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "ki/math.h"
#include "ki/msg.h"
#include "ki/texture.h"
#include "math/color.h"
#include "scene/options.h"
#include "trace/hit_data.h"
#include "trace/texture_memo.h"
#include "trace/texture_system.h"

using OIIO::TextureOpt;

struct KtTextureHandle {
  // Published last, with release, so that a thread that sees it also sees apply_gamma.
  std::atomic<OIIO::TextureSystem::TextureHandle*> tshandle{nullptr};
  KtString filename;
  std::atomic<uint8_t> apply_gamma{0};
  std::atomic<uint8_t> failed{0};
  std::atomic<kivrel::TextureLevels*> levels{nullptr};  // published before tshandle
};

namespace kivrel {
namespace {

constexpr const char* kMissingArguments =
    "[texturesys] missing arguments in texture lookup (filename = \"%s\")";

// The options' texture settings at the time of the call; the option defaults without a
// session.
struct TextureSettings {
  bool ignore = false;
  KtRGB error_color{1, 0, 0};
  float gamma = 1;
  bool conservative = true;
  float diffuse_blur = 0.03125f, glossy_blur = 0.015625f, sss_blur = 0;
  bool automip = true;
};

TextureSettings CurrentSettings() {
  TextureSettings s;
  if (const OptionsData* o = g_options) {
    s = {o->ignore_textures,      o->error_color_bad_texture,
         o->texture_gamma,        o->texture_conservative_lookups,
         o->texture_diffuse_blur, o->texture_glossy_blur,
         o->texture_sss_blur,     o->texture_automip};
  }
  return s;
}

KtRGBA ErrorColor(const TextureSettings& s) { return {s.error_color.r, s.error_color.g, s.error_color.b, 1}; }

void Store(bool* success, bool value) {
  if (success) *success = value;
}

TextureOpt::Wrap WrapOf(int32_t code) {
  switch (code) {
    case 0:
      return TextureOpt::WrapPeriodic;
    case 1:
      return TextureOpt::WrapBlack;
    case 2:
      return TextureOpt::WrapClamp;
    case 3:
      return TextureOpt::WrapMirror;
    default:
      return TextureOpt::WrapDefault;
  }
}

TextureOpt::InterpMode InterpOf(int32_t code) {
  switch (code) {
    case 0:
      return TextureOpt::InterpClosest;
    case 1:
      return TextureOpt::InterpBilinear;
    case 2:
      return TextureOpt::InterpBicubic;
    default:
      return TextureOpt::InterpSmartBicubic;
  }
}

TextureOpt::MipMode MipOf(int32_t code) {
  switch (code) {
    case 1:
      return TextureOpt::MipModeNoMIP;
    case 2:
      return TextureOpt::MipModeOneLevel;
    case 3:
      return TextureOpt::MipModeTrilinear;
    case 4:
      return TextureOpt::MipModeAniso;
    default:
      return TextureOpt::MipModeDefault;
  }
}

// The lookup of one call: the texture system's options and where to look.
struct Lookup {
  TextureOpt opt;
  float s, t, dsdx, dtdx, dsdy, dtdy;
  int channels;
};

// s = u and t = v with their screen derivatives, swapped, flipped and scaled as asked; t is
// then always turned over, because images are stored top row first.
void LookupCoordinates(const KtShaderGlobals* sg, const KtTextureParams& p, Lookup& l) {
  l.s = sg->u, l.t = sg->v, l.dsdx = sg->du_dx, l.dsdy = sg->du_dy, l.dtdx = sg->dv_dx, l.dtdy = sg->dv_dy;
  if (p.swap_st)
    l.s = sg->v, l.t = sg->u, l.dsdx = sg->dv_dx, l.dsdy = sg->dv_dy, l.dtdx = sg->du_dx, l.dtdy = sg->du_dy;
  if (p.flip_s) l.s = 1 - l.s, l.dsdx = -l.dsdx, l.dsdy = -l.dsdy;
  if (p.flip_t) l.t = 1 - l.t, l.dtdx = -l.dtdx, l.dtdy = -l.dtdy;
  l.s *= p.scale_s, l.dsdx *= p.scale_s, l.dsdy *= p.scale_s;
  l.t *= p.scale_t, l.dtdx *= p.scale_t, l.dtdy *= p.scale_t;
  l.t = 1 - l.t, l.dtdx = -l.dtdx, l.dtdy = -l.dtdy;
}

void AddBlur(TextureOpt& opt, float blur) {
  opt.sblur += blur;
  opt.tblur += blur;
}

// Points reached by diffuse or glossy rays, inside subsurface evaluations or in volumes are
// seen blurred anyway, so their lookups are cheaper and softer whatever the caller asked for.
// False when the caller's MIP mode still applies.
bool ApplyContextRules(const KtShaderGlobals* sg, const TextureSettings& s, TextureOpt& opt) {
  if (sg->context_kind == KI_CTX_FAST_OPACITY) {
    opt.interpmode = TextureOpt::InterpBilinear;
    opt.sblur = opt.tblur = opt.swidth = opt.twidth = 0;
    return false;
  }
  const bool by_diffuse = sg->diffuse_depth != 0;
  if (by_diffuse || sg->glossy_depth != 0) {
    opt.mipmode = TextureOpt::MipModeTrilinear;
    opt.interpmode = TextureOpt::InterpBilinear;
    AddBlur(opt, by_diffuse ? s.diffuse_blur : s.glossy_blur);
    return true;
  }
  if (sg->hit_data && sg->hit_data->stats_mode == 1) {
    opt.mipmode = TextureOpt::MipModeAniso;
    opt.anisotropic = 1;
    AddBlur(opt, s.sss_blur);
    return true;
  }
  if (sg->context_kind == KI_CTX_VOLUME) {
    opt.mipmode = TextureOpt::MipModeTrilinear;
    opt.interpmode = TextureOpt::InterpBilinear;
    return true;
  }
  return false;
}

Lookup TextureLookupOptions(const KtShaderGlobals* sg, const KtTextureParams& p, const TextureSettings& s) {
  Lookup l;
  LookupCoordinates(sg, p, l);
  TextureOpt& opt = l.opt;
  opt.swrap = WrapOf(p.wrap_s);
  opt.twrap = WrapOf(p.wrap_t);
  opt.interpmode = InterpOf(p.filter);
  opt.firstchannel = p.start_channel;
  opt.fill = p.fill;
  const float f = std::ldexp(1.0f, p.mipmap_bias);
  opt.swidth = p.width_s * f;
  opt.twidth = p.width_t * f;
  opt.sblur = p.blur_s;
  opt.tblur = p.blur_t;
  opt.conservative_filter = s.conservative;
  if (!ApplyContextRules(sg, s, opt)) opt.mipmode = MipOf(p.mipmode);
  l.channels = p.single_channel ? 1 : 4;
  return l;
}

TextureLookupKey KeyOf(const Lookup& l) {
  const TextureOpt& o = l.opt;
  return {o.firstchannel,
          l.channels,
          int32_t(o.swrap),
          int32_t(o.twrap),
          int32_t(o.mipmode),
          int32_t(o.interpmode),
          o.sblur,
          o.tblur,
          o.swidth,
          o.twidth,
          o.fill,
          {l.s, l.t, l.dsdx, l.dtdx, l.dsdy, l.dtdy}};
}

bool MemoUsable(const KtShaderGlobals* sg) {
  return sg->hit_data && sg->hit_data->texture_lookups.pool && sg->context_kind != KI_CTX_VOLUME;
}

// Gamma linearises only integer files: 8- and 16-bit values are display-encoded, floats are not.
bool IsGammaEncoded(const OIIO::TypeDesc& f) {
  using B = OIIO::TypeDesc::BASETYPE;
  const bool integer =
      f.basetype == B::UINT8 || f.basetype == B::INT8 || f.basetype == B::UINT16 || f.basetype == B::INT16;
  return integer && f.aggregate == OIIO::TypeDesc::SCALAR && f.arraylen == 0;
}

bool IsFloatScalar(const OIIO::TypeDesc& f) {
  using B = OIIO::TypeDesc::BASETYPE;
  return (f.basetype == B::HALF || f.basetype == B::FLOAT) && f.aggregate == OIIO::TypeDesc::SCALAR &&
         f.arraylen == 0;
}

KtRGBA ToColor(const float* result, int channels) {
  if (channels == 1) return {result[0], result[0], result[0], 1};
  return {result[0], result[1], result[2], result[3]};
}

// Runs a texture-system call; an exception counts as a failure.
template <class Call>
bool Guarded(Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    TextureSystemException(e);
  } catch (...) {
    KiMsgError("problem with texture: %s", "unknown exception");
  }
  return false;
}

// By name the file's description is asked for on every lookup, since nothing is kept.
void GammaByName(KtString name, const TextureSettings& s, bool report, KtRGBA& color) {
  if (s.gamma == 1) return;
  const OIIO::ImageSpec* spec = nullptr;
  const bool asked = Guarded([&] {
    spec = TextureSpecOf(TextureName(name));
    return true;
  });
  if (!asked || !spec) {
    TextureReportError(name, report);
    return;
  }
  if (IsGammaEncoded(spec->format)) ColorPow(&color.r, s.gamma);
}

// Once memory has run out, no lookup starts in the texture system: a tile it began to read
// then might be the one whose pixels it cannot allocate. The render is failing already.
bool OutOfMemory() { return MemoryReserveSpent() && StopIfMemoryRanOut(); }

KtRGBA Answer(const TextureMemoSlot& slot, bool* success, bool ok, const KtRGBA& color) {
  Store(success, ok);
  if (slot.color) *slot.color = color, *slot.success = uint8_t(ok);
  return color;
}

KtRGBA AccessByName(const KtShaderGlobals* sg, const char* filename, const KtTextureParams& p,
                    const TextureSettings& s, bool* success) {
  const Lookup l = TextureLookupOptions(sg, p, s);
  const TextureLookupKey key = KeyOf(l);
  TextureMemoSlot slot{nullptr, nullptr};
  if (MemoUsable(sg)) {
    bool found = false;
    slot = TextureLookupMemo(sg->hit_data->texture_lookups, filename, key, &found);
    if (found) {
      Store(success, *slot.success != 0);
      return *slot.color;
    }
  }
  const KtString name(filename);
  OIIO::TextureSystem* system = TheTextureSystem();
  float result[4] = {0, 0, 0, 0};
  TextureOpt opt = l.opt;
  const bool report = success == nullptr;
  const bool ok = system && !OutOfMemory() && Guarded([&] {
                    TextureLevels* levels = nullptr;
                    if (!TextureFileReadyForLookup(name, report, &levels) ||
                        !system->texture(TextureName(name), opt, l.s, l.t, l.dsdx, l.dtdx, l.dsdy, l.dtdy,
                                         l.channels, result))
                      return false;
                    levels->noteLookup();
                    return true;
                  });
  if (!ok) {
    TextureReportError(name, report);
    return Answer(slot, success, false, ErrorColor(s));
  }
  KtRGBA color = ToColor(result, l.channels);
  GammaByName(name, s, report, color);
  return Answer(slot, success, true, color);
}

// A float file is checked once, at the first use of a handle, for values that would poison
// every pixel that reads them: one lookup over the whole coarsest level.
void ProbeNonFinite(OIIO::TextureSystem* system, OIIO::TextureSystem::TextureHandle* handle, const Lookup& l,
                    KtString name) {
  TextureOpt opt = l.opt;
  opt.interpmode = TextureOpt::InterpClosest;
  opt.mipmode = TextureOpt::MipModeOneLevel;
  float result[4] = {0, 0, 0, 0};
  if (!system->texture(handle, TexturePerthreadInfo(), opt, 0.5f, 0.5f, 1e6f, 0, 0, 1e6f, l.channels, result))
    return;
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(result[i])) {
      KiMsgWarning("[texturesys] found NaN/inf (filename = \"%s\")", name.c_str());
      return;
    }
}

// The first use of a handle decides its gamma and fetches the texture system's handle. Several
// threads may do it at once; they write the same values.
OIIO::TextureSystem::TextureHandle* ResolveHandle(KtTextureHandle* h, const Lookup& l,
                                                  const TextureSettings& s, bool report) {
  TextureLevels* levels = nullptr;
  if (!TextureFileReadyForLookup(h->filename, report, &levels)) return nullptr;
  h->levels.store(levels, std::memory_order_relaxed);
  OIIO::TextureSystem* system = TheTextureSystem();
  const OIIO::ustring name = TextureName(h->filename);
  OIIO::TextureSystem::TextureHandle* handle = TextureHandleOf(name);
  const OIIO::ImageSpec* spec = handle ? system->imagespec(handle, TexturePerthreadInfo(), 0) : nullptr;
  if (s.gamma != 1) {
    if (!spec)
      TextureReportError(h->filename, report);
    else if (IsGammaEncoded(spec->format))
      h->apply_gamma.store(1, std::memory_order_relaxed);
  }
  if (handle && spec && IsFloatScalar(spec->format) && !s.automip)
    ProbeNonFinite(system, handle, l, h->filename);
  if (handle) h->tshandle.store(handle, std::memory_order_release);
  return handle;
}

KtRGBA AccessByHandle(const KtShaderGlobals* sg, KtTextureHandle* h, const KtTextureParams& p,
                      const TextureSettings& s, bool* success) {
  const Lookup l = TextureLookupOptions(sg, p, s);
  TextureMemoSlot slot{nullptr, nullptr};
  if (MemoUsable(sg)) {
    bool found = false;
    slot = TextureHandleMemo(sg->hit_data->texture_handles, h->filename, KeyOf(l), &found);
    if (found) {
      Store(success, *slot.success != 0);
      return *slot.color;
    }
  }
  OIIO::TextureSystem* system = TheTextureSystem();
  OIIO::TextureSystem::Perthread* perthread = TexturePerthreadInfo();
  const bool report = success == nullptr;
  float result[4] = {0, 0, 0, 0};
  TextureOpt opt = l.opt;
  if (OutOfMemory()) return Answer(slot, success, false, ErrorColor(s));
  const bool ok = system && Guarded([&] {
                    OIIO::TextureSystem::TextureHandle* handle = h->tshandle.load(std::memory_order_acquire);
                    if (handle)
                      h->levels.load(std::memory_order_relaxed)->await();
                    else
                      handle = ResolveHandle(h, l, s, report);
                    if (!handle || !system->texture(handle, perthread, opt, l.s, l.t, l.dsdx, l.dtdx, l.dsdy,
                                                    l.dtdy, l.channels, result))
                      return false;
                    h->levels.load(std::memory_order_relaxed)->noteLookup();
                    return true;
                  });
  if (!ok) {
    TextureReportError(h->filename, report);
    h->failed.store(1, std::memory_order_relaxed);
    return Answer(slot, success, false, ErrorColor(s));
  }
  KtRGBA color = ToColor(result, l.channels);
  if (h->apply_gamma.load(std::memory_order_relaxed)) ColorPow(&color.r, s.gamma);
  return Answer(slot, success, true, color);
}

}  // namespace
}  // namespace kivrel

using namespace kivrel;

KI_BEGIN_DECLS

KI_VISIBLE void KiTextureParamsSetDefaults(KtTextureParams* params) {
  if (!params) return;
  *params = {};
  params->filter = 3;
  params->fill = 1;
  params->scale_s = params->scale_t = 1;
  params->width_s = params->width_t = 1;
}

KI_VISIBLE KtRGBA KiTextureAccess(const KtShaderGlobals* sg, const char* filename,
                                  const KtTextureParams* params, bool* success) {
  const TextureSettings s = CurrentSettings();
  if (s.ignore) {
    Store(success, true);
    return KI_RGBA_50GREY;
  }
  if (!sg || !filename || !params || !*filename) {
    Store(success, false);
    if (!success && filename && *filename) KiMsgError(kMissingArguments, filename);
    return ErrorColor(s);
  }
  const TextureSystemCall inside;
  return AccessByName(sg, filename, *params, s, success);
}

KI_VISIBLE KtTextureHandle* KiTextureHandleCreate(const char* filename) {
  if (!filename) return nullptr;
  if (!*filename) {
    KiMsgWarning("[texturesys] texture handle cannot be created with an empty filename (filename = \"%s\")",
                 filename);
    return nullptr;
  }
  auto* handle = new (std::nothrow) KtTextureHandle;
  if (handle) handle->filename = KtString(filename);
  return handle;
}

KI_VISIBLE void KiTextureHandleDestroy(KtTextureHandle* handle) { delete handle; }

KI_VISIBLE KtRGBA KiTextureHandleAccess(const KtShaderGlobals* sg, KtTextureHandle* handle,
                                        const KtTextureParams* params, bool* success) {
  const TextureSettings s = CurrentSettings();
  if (s.ignore) {
    Store(success, true);
    return KI_RGBA_50GREY;
  }
  const bool failed = handle && handle->failed.load(std::memory_order_relaxed);
  if (!sg || !handle || !params || failed) {
    Store(success, false);
    if (!success && handle && !failed) KiMsgError(kMissingArguments, handle->filename.c_str());
    return ErrorColor(s);
  }
  const TextureSystemCall inside;
  return AccessByHandle(sg, handle, *params, s, success);
}

KI_END_DECLS
