// What a camera ray writes into the AOVs of its sample: a depth row per layer, the composited
// beauty, the hit's built-in AOVs, matte objects, blended and volume AOVs. A free-mode render
// of planes prepares the scene; the tests then trace with a cursor over a buffer of their own.
#include "trace/trace_aovs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "aov/aov_storage.h"
#include "aov/output_registry.h"
#include "context/render_context.h"
#include "ki.h"
#include "ki/aov.h"
#include "math/vector.h"
#include "scene/log_capture.h"
#include "scene/node.h"
#include "scene/options.h"
#include "trace/camera_record.h"
#include "trace/volume_medium.h"

namespace kivrel::testing {
namespace {

// "layer_paint": the flat colour and opacity, and the colour again into the AOV "layer". It
// counts its runs and remembers whether its last AOV write was taken.
struct PaintLog {
  int runs = 0;
  bool last_write = false;
};
PaintLog& Log() {
  static PaintLog log;
  return log;
}
void PaintParams(KtList* params, KtMetaDataStore*) {
  KiNodeParamRGB(params, -1, "color", 1, 1, 1);
  KiNodeParamRGB(params, -1, "opacity", 1, 1, 1);
}
void PaintEvaluate(KtNode* node, KtShaderGlobals* sg) {
  ++Log().runs;
  const auto* v = static_cast<const KtParamValue*>(node->values);
  sg->out.RGB = v[0].RGB;
  sg->out_opacity = v[1].RGB;
  Log().last_write = KiAOVSetRGB(sg, "layer", v[0].RGB);
}
const KtCommonMethods kPaintCommon = {PaintParams, nullptr, nullptr, nullptr};
const KtShaderMethods kPaintShader = {PaintEvaluate};
const KtNodeMethods kPaintMethods = {&kPaintCommon, &kPaintShader};

// "layer_clear": shows what a refraction ray straight on from its hit sees, then writes its
// own "color" into "layer", as a glass shader writes its AOVs after tracing.
void ClearEvaluate(KtNode* node, KtShaderGlobals* sg) {
  KtRay ray;
  KiMakeRay(&ray, KI_RAY_REFRACTION, &sg->point, &sg->ray_dir, 100, sg);
  KtTraceResult seen;
  KiTrace(&ray, &seen);
  sg->out.RGB = seen.color;
  sg->out_opacity = {1, 1, 1};
  KiAOVSetRGB(sg, "layer", static_cast<const KtParamValue*>(node->values)[0].RGB);
}
const KtShaderMethods kClearShader = {ClearEvaluate};
const KtNodeMethods kClearMethods = {&kPaintCommon, &kClearShader};

constexpr KtRGB kRed = {1, 0, 0}, kGreen = {0, 1, 0}, kBlue = {0, 0, 1};
constexpr KtRGB kHalf = {0.5f, 0.5f, 0.5f}, kOpaque = {1, 1, 1};

class TraceAOVTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    InstallShaders();
    Log() = PaintLog{};
  }
  static void InstallShaders() {
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "layer_paint", nullptr, &kPaintMethods, nullptr);
    KiNodeEntryInstall(KI_NODE_SHADER, KI_TYPE_RGB, "layer_clear", nullptr, &kClearMethods, nullptr);
  }
  // A new session, for the next case of a table.
  void Restart() {
    KiEnd();
    KiBegin();
    InstallShaders();
    output_ = OutputRegistry{};
    DestroyAOVSampleBuffer(&buffer_);
  }
  void TearDown() override {
    RenderContext* c = TheRenderContext();
    c->output_registry = nullptr;
    c->records[0].cursor = nullptr;
    c->camera_record = nullptr;
    DestroyAOVSampleBuffer(&buffer_);
    LoggedTest::TearDown();
  }

  // A plane facing +z at height z, painted by a layer_paint shader (or another of its kind).
  KtNode* Plane(float z, KtRGB color, KtRGB opacity = kOpaque, const char* type = "layer_paint") {
    KtNode* plane = KiNode("plane");
    KiNodeSetPnt(plane, "point", 0, 0, z);
    KtNode* shader = KiNode(type);
    KiNodeSetRGB(shader, "color", color.r, color.g, color.b);
    KiNodeSetRGB(shader, "opacity", opacity.r, opacity.g, opacity.b);
    KiNodeSetArray(plane, "shader", KiArray(1, 1, KI_TYPE_NODE, shader));
    KiNodeSetBool(plane, "opaque", opacity.r == 1 && opacity.g == 1 && opacity.b == 1);
    return plane;
  }

  // Renders the scene in free mode, then lays out the outputs and aims a cursor at pixel
  // (2, 1) of a 4 x 4 buffer, as the pixel loop would before tracing a sample.
  void Render(std::initializer_list<const char*> flat, std::initializer_list<const char*> deep = {}) {
    ASSERT_EQ(KiRender(KI_RENDER_MODE_FREE), KI_SUCCESS);
    KiAOVRegister("layer", KI_TYPE_RGB, KI_AOV_BLEND_OPACITY);
    RenderContext* context = TheRenderContext();
    std::vector<const char*> f(flat), d(deep);
    f.push_back("POINT2 AA_offset");
    f.push_back(nullptr);
    d.push_back(nullptr);
    ASSERT_TRUE(ParseRequiredAOVs(&output_.layout, context->aov_registry, d.data(), true, nullptr));
    ASSERT_TRUE(ParseRequiredAOVs(&output_.layout, context->aov_registry, f.data(), false, nullptr));
    FinalizeAOVLayout(&output_.layout);
    LookUpBuiltinAOVSlots(&output_.layout, &output_.builtin);
    ASSERT_TRUE(InitAOVSampleBuffer(&buffer_, output_.layout, 16, 1, 0));
    ResetAOVSampleBuffer(&buffer_, 0, 0, 3, 3);
    InitAOVSampleCursor(&cursor_, &buffer_, &output_.layout, 10);
    BeginPixel(&cursor_, 2, 1);
    NextSample(&cursor_);
    context->output_registry = &output_;
    context->records[0].cursor = &cursor_;
  }
  // A camera ray of the pixel straight down from z = 5.
  KtTraceResult Trace(float weight = 1, uint16_t type = KI_RAY_CAMERA, uint8_t depth = 0,
                      uint8_t refraction_depth = 0) {
    KtRay ray{};
    ray.type = type;
    ray.depth = depth;
    ray.refraction_depth = refraction_depth;
    ray.origin = {0.5f, 0.25f, 5};
    ray.dir = {0, 0, -1};
    ray.maxdist = 100;
    ray.weight = weight;
    ray.x = 2;
    ray.y = 1;
    ray.px = ray.py = 0.5f;
    ray.context_data = &cursor_;
    KtTraceResult r;
    KiTrace(&ray, &r);
    return r;
  }

  const AOVSlot* Slot(const char* name, uint8_t type) {
    for (const AOVSlot& s : output_.layout.slots)
      if (s.name == KtString(name) && s.type == type) return &s;
    return nullptr;
  }
  template <class T>
  T Flat(const char* name, uint8_t type) {
    AOVSampleCursor reader;
    InitAOVReadingCursor(&reader, &buffer_);
    BeginPixel(&reader, 2, 1);
    NextSample(&reader);
    T out{};
    EXPECT_TRUE(AOVGetValue(&reader, Slot(name, type), &out, sizeof(T))) << name;
    return out;
  }
  // The stored rows of a per-depth FLOAT slot.
  std::vector<float> Rows(const char* name) { return TypedRows<float>(name, KI_TYPE_FLOAT); }
  template <class T>
  std::vector<T> TypedRows(const char* name, uint8_t type) {
    StoreDeepRows(&cursor_);
    AOVSampleCursor reader;
    InitAOVReadingCursor(&reader, &buffer_);
    BeginPixel(&reader, 2, 1);
    NextSample(&reader);
    std::vector<T> rows;
    for (int d = 0;; ++d) {
      AOVSampleCursorSetDepth(&reader, d);
      T v;
      if (!AOVGetValue(&reader, Slot(name, type), &v, sizeof(T))) return rows;
      rows.push_back(v);
    }
  }
  static OptionsData& Options() { return *g_options; }

  OutputRegistry output_;
  AOVSampleBuffer buffer_;
  AOVSampleCursor cursor_;
};

void ExpectRGBA(const KtRGBA& v, float r, float g, float b, float a) {
  EXPECT_FLOAT_EQ(v.r, r);
  EXPECT_FLOAT_EQ(v.g, g);
  EXPECT_FLOAT_EQ(v.b, b);
  EXPECT_FLOAT_EQ(v.a, a);
}

TEST_F(TraceAOVTest, TransparentLayersWriteARowEachAndTheCompositeFlat) {
  Plane(2, kRed, kHalf);
  Plane(1, kGreen, kHalf);
  Render({"RGBA RGBA", "FLOAT A", "RGB opacity"}, {"FLOAT Z"});
  const KtTraceResult r = Trace(0.5f);
  EXPECT_FLOAT_EQ(r.color.r, 0.25f);
  // Two surfaces, then the background at the ray's end.
  EXPECT_EQ(Rows("Z"), (std::vector<float>{3, 4, 100}));
  ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 0.25f, 0.125f, 0, 0.75f);
  EXPECT_FLOAT_EQ(Flat<float>("A", KI_TYPE_FLOAT), 0.75f);
  EXPECT_FLOAT_EQ(Flat<KtRGB>("opacity", KI_TYPE_RGB).g, 0.75f);
  EXPECT_EQ(cursor_.depth, -1);
  EXPECT_EQ(cursor_.active, 1);
}

TEST_F(TraceAOVTest, ASkippedLayerLeavesNoRowAndARayThatWritesNothingLeavesTheCursorAlone) {
  Plane(2, kRed, {0, 0, 0});
  Plane(1, kGreen);
  Render({"RGBA RGBA"}, {"FLOAT Z", "RGB layer"});
  Trace();
  EXPECT_EQ(Rows("Z"), (std::vector<float>{4}));
  // What the skipped layer's shader wrote at its depth is gone; the next layer took the row.
  AOVSampleCursorSetDepth(&cursor_, 0);
  KtRGB layer;
  ASSERT_TRUE(AOVGetValue(&cursor_, Slot("layer", KI_TYPE_RGB), &layer, sizeof layer));
  EXPECT_EQ(layer.g, 1);
  EXPECT_EQ(layer.r, 0);

  // A diffuse ray runs its shaders with AOVs refused and gives the cursor back as it was.
  AOVSampleCursorSetDepth(&cursor_, 1);
  Trace(1, KI_RAY_DIFFUSE);
  EXPECT_GT(Log().runs, 2);
  EXPECT_FALSE(Log().last_write);
  EXPECT_EQ(cursor_.depth, 1);
  EXPECT_EQ(cursor_.active, 1);
}

TEST_F(TraceAOVTest, WithoutTransparencyARefractionRayStraightFromTheCameraWritesLikeOne) {
  Plane(2, kRed, kHalf);
  Options().auto_transparency_mode = uint8_t(AutoTransparencyMode::kNever);
  Options().GI_refraction_depth = 2;
  Options().GI_total_depth = 4;
  Render({"RGBA RGBA"});
  // A refraction ray after a bounce of another kind is not the camera's continuation.
  Trace(1, KI_RAY_REFRACTION, 2, 1);
  EXPECT_EQ(AOVValueAt(&cursor_, Slot("RGBA", KI_TYPE_RGBA)), nullptr);
  EXPECT_EQ(cursor_.depth, -1);
  Trace(1, KI_RAY_REFRACTION, 1, 1);
  // The single layer, unpremultiplied.
  ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 1, 0, 0, 0.5f);
}

// Outside mode "always" the refraction ray of a clear layer continues the camera ray: its layers
// take the rows behind the clear one, and the cursor comes back at the clear layer's row, so
// that what its shader writes after tracing, and the flat Z of the nearest surface, go there.
TEST_F(TraceAOVTest, ARayThatALayerTracesGivesTheCursorBackAtThatLayersRow) {
  const struct {
    AutoTransparencyMode mode;
    size_t rows;  // the ray behind the clear layer writes its own only outside "always"
  } kCases[] = {{AutoTransparencyMode::kAlways, 1},
                {AutoTransparencyMode::kShadowOnly, 2},
                {AutoTransparencyMode::kNever, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.mode));
    Restart();
    Plane(2, kRed, kOpaque, "layer_clear");
    Plane(1, kGreen);
    Options().auto_transparency_mode = uint8_t(c.mode);
    Render({"FLOAT Z", "FLOAT ZBack", "RGBA RGBA"}, {"RGB layer"});
    const KtTraceResult r = Trace();
    EXPECT_EQ(r.color.g, 1);
    EXPECT_EQ(Flat<float>("Z", KI_TYPE_FLOAT), 3);
    EXPECT_EQ(Flat<float>("ZBack", KI_TYPE_FLOAT), 3);
    ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 0, 1, 0, 1);
    EXPECT_EQ(cursor_.depth, -1);
    const std::vector<KtRGB> layer = TypedRows<KtRGB>("layer", KI_TYPE_RGB);
    ASSERT_EQ(layer.size(), c.rows);
    EXPECT_EQ(layer[0].r, 1) << "the clear layer's own value, written after its ray";
    if (c.rows > 1) {
      EXPECT_EQ(layer[1].g, 1);
    }
  }
}

// The atmosphere in front of a clear layer takes a row in front of it; the rows that the ray
// behind the layer wrote move back with the layer's own and are not written over.
TEST_F(TraceAOVTest, RowsInFrontOfAClearLayerMoveTheRowsBehindItToo) {
  Plane(2, kRed, kOpaque, "layer_clear");
  Plane(1, kGreen);
  KtNode* haze = KiNode("flat");
  KiNodeSetRGB(haze, "opacity", 0.5f, 0.5f, 0.5f);
  KiNodeSetPtr(KiUniverseGetOptions(), "atmosphere", haze);
  Options().auto_transparency_mode = uint8_t(AutoTransparencyMode::kNever);
  Render({"RGBA RGBA"}, {"FLOAT Z", "FLOAT ZBack", "RGB layer"});
  Trace();
  // Front to back: the haze before the clear layer, the layer, then the haze and the plane that
  // its ray met, 1 beyond it.
  const std::vector<float> z_back = Rows("ZBack");
  ASSERT_EQ(z_back.size(), 4u);
  EXPECT_EQ(z_back[0], 3);
  EXPECT_EQ(z_back[1], 3);
  EXPECT_FLOAT_EQ(z_back[3], 1);
  AOVSampleCursor reader;
  InitAOVReadingCursor(&reader, &buffer_);
  BeginPixel(&reader, 2, 1);
  NextSample(&reader);
  const AOVSlot* layer = Slot("layer", KI_TYPE_RGB);
  KtRGB v;
  AOVSampleCursorSetDepth(&reader, 1);
  ASSERT_TRUE(AOVGetValue(&reader, layer, &v, sizeof v));
  EXPECT_EQ(v.r, 1);
  AOVSampleCursorSetDepth(&reader, 3);
  ASSERT_TRUE(AOVGetValue(&reader, layer, &v, sizeof v));
  EXPECT_EQ(v.g, 1);
}

TEST_F(TraceAOVTest, MatteObjectsHideWhatIsBehindThemButKeepWhatIsInFront) {
  const struct {
    std::vector<std::pair<float, KtRGB>> layers;  // height and opacity, front to back
    size_t matte;                                 // the matte one
    KtRGBA rgba;
    float opacity;
    int runs;
  } kCases[] = {
      // Two half-transparent layers before an opaque matte object, whose shader never runs.
      {{{3, kHalf}, {2, kHalf}, {1, kOpaque}}, 2, {0.5f, 0.25f, 0, 0.75f}, 1, 2},
      {{{1, kOpaque}}, 0, {0, 0, 0, 0}, 1, 0},
      // A half-transparent matte object before an opaque one: the one behind still shows.
      {{{3, kHalf}, {2, kOpaque}}, 0, {0, 0.5f, 0, 0.5f}, 1, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.matte);
    Restart();
    const KtRGB colours[] = {kRed, kGreen, kBlue};
    for (size_t i = 0; i < c.layers.size(); ++i) {
      KtNode* plane = Plane(c.layers[i].first, colours[i], c.layers[i].second);
      if (i == c.matte) KiNodeSetBool(plane, "matte", true);
    }
    Render({"RGBA RGBA", "RGB opacity"});
    Log() = PaintLog{};
    const KtTraceResult r = Trace();
    EXPECT_FLOAT_EQ(r.alpha, c.rgba.a);
    EXPECT_EQ(Log().runs, c.runs);
    ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), c.rgba.r, c.rgba.g, c.rgba.b, c.rgba.a);
    EXPECT_FLOAT_EQ(Flat<KtRGB>("opacity", KI_TYPE_RGB).r, c.opacity);
  }
}

TEST_F(TraceAOVTest, ABlendedAOVAddsEachLayerByWhatLiesInFrontOfIt) {
  Plane(3, kRed, kHalf);
  Plane(2, kGreen, kHalf);
  Plane(1, kBlue);
  // The pair lies first, so a write past its two floats would land in the colour.
  Render({"POINT2 layer", "RGB layer", "FLOAT layer"});
  Trace(2);
  // Red with nothing in front, green behind half, blue behind three quarters; times the weight.
  const KtRGB rgb = Flat<KtRGB>("layer", KI_TYPE_RGB);
  EXPECT_FLOAT_EQ(rgb.r, 1);
  EXPECT_FLOAT_EQ(rgb.g, 0.5f);
  EXPECT_FLOAT_EQ(rgb.b, 0.5f);
  EXPECT_FLOAT_EQ(Flat<float>("layer", KI_TYPE_FLOAT), 2.0f / 3);
  const KtPoint2 pair = Flat<KtPoint2>("layer", KI_TYPE_POINT2);
  EXPECT_FLOAT_EQ(pair.x, 1);
  EXPECT_FLOAT_EQ(pair.y, 0.5f);
}

TEST_F(TraceAOVTest, TheFirstSurfaceGivesTheBuiltInHitAOVs) {
  KtNode* plane = Plane(2, kRed);
  KiNodeSetInt(plane, "id", 7);
  Render({"INT ID", "NODE object", "NODE shader", "POINT P", "VECTOR N", "RGB P"});
  Trace();
  EXPECT_EQ(Flat<int>("ID", KI_TYPE_INT), 7);
  EXPECT_EQ(Flat<KtNode*>("object", KI_TYPE_NODE), plane);
  const KtNode* shader = Flat<KtNode*>("shader", KI_TYPE_NODE);
  ASSERT_NE(shader, nullptr);
  EXPECT_STREQ(KiNodeEntryGetName(KiNodeGetNodeEntry(shader)), "layer_paint");
  const KtPoint p = Flat<KtPoint>("P", KI_TYPE_POINT);
  EXPECT_FLOAT_EQ(p.x, 0.5f);
  EXPECT_FLOAT_EQ(p.z, 2);
  EXPECT_FLOAT_EQ(Flat<KtRGB>("P", KI_TYPE_RGB).g, 0.25f);
  EXPECT_FLOAT_EQ(Flat<KtVector>("N", KI_TYPE_VECTOR).z, 1);
}

TEST_F(TraceAOVTest, AStillSurfaceWritesAZeroMotionVector) {
  Plane(2, kRed);
  Render({"POINT2 motionvector"});
  Trace();
  const KtPoint2 mv = Flat<KtPoint2>("motionvector", KI_TYPE_POINT2);
  EXPECT_EQ(mv.x, 0);
  EXPECT_EQ(mv.y, 0);
}

TEST_F(TraceAOVTest, TheAtmosphereInFrontOfALayerIsItsVolume) {
  Plane(2, kRed);
  KtNode* haze = KiNode("flat");
  KiNodeSetRGB(haze, "opacity", 0.5f, 0.5f, 0.5f);
  KiNodeSetPtr(KiUniverseGetOptions(), "atmosphere", haze);
  Render({"RGBA volume", "RGB volume_opacity", "RGBA RGBA"});
  Trace();
  ExpectRGBA(Flat<KtRGBA>("volume", KI_TYPE_RGBA), 0.5f, 0.5f, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(Flat<KtRGB>("volume_opacity", KI_TYPE_RGB).b, 0.5f);
  ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 1, 0.5f, 0.5f, 1);
}

// An emitting fog over [2, 4] in front of an opaque red plane at 1, seen from z = 5.
TEST_F(TraceAOVTest, DeepVolumeSamplesTakeRowsInFrontOfTheSurfaceAndCompositeToTheFlatSample) {
  InstallTestMedium();
  Plane(1, kRed);
  KtNode* medium = KiNode("test_medium");
  KiNodeSetRGB(medium, "attenuation", 0.5f, 0.5f, 0.5f);
  KiNodeSetRGB(medium, "emission", 0.3f, 0.2f, 0.1f);
  KtNode* fog = KiNode("box");
  KiNodeSetPnt(fog, "min", -10, -10, 2);
  KiNodeSetPnt(fog, "max", 10, 10, 4);
  KiNodeSetFlt(fog, "step_size", 0.1f);
  KiNodeSetArray(fog, "shader", KiArray(1, 1, KI_TYPE_NODE, medium));
  Render({"RGBA RGBA", "RGB opacity", "RGBA volume"}, {"FLOAT Z", "FLOAT ZBack", "RGBA RGBA", "RGB opacity"});
  const KtTraceResult r = Trace(0.5f);
  const std::vector<float> z = Rows("Z"), z_back = Rows("ZBack");
  ASSERT_GT(z.size(), 2u) << "the fog is merged into several samples";
  ASSERT_EQ(z_back.size(), z.size());
  EXPECT_FLOAT_EQ(z.front(), 1) << "the fog starts 1 below the origin";
  for (size_t i = 0; i + 2 < z.size(); ++i) EXPECT_FLOAT_EQ(z_back[i], z[i + 1]) << i;
  EXPECT_FLOAT_EQ(z_back[z.size() - 2], 3);
  EXPECT_FLOAT_EQ(z.back(), 4) << "the plane's row comes last";
  EXPECT_FLOAT_EQ(z_back.back(), 4);
  // Front to back, each row over what lies behind it.
  const std::vector<KtRGBA> rgba = TypedRows<KtRGBA>("RGBA", KI_TYPE_RGBA);
  const std::vector<KtRGB> opacity = TypedRows<KtRGB>("opacity", KI_TYPE_RGB);
  ASSERT_EQ(rgba.size(), z.size());
  ASSERT_EQ(opacity.size(), z.size());
  KtRGB colour = {0, 0, 0}, covered = {0, 0, 0};
  for (size_t i = 0; i < rgba.size(); ++i) {
    EXPECT_LE(opacity[i].r, 1);
    colour = colour + (KtRGB{1, 1, 1} - covered) * KtRGB{rgba[i].r, rgba[i].g, rgba[i].b};
    covered = covered + (KtRGB{1, 1, 1} - covered) * opacity[i];
  }
  const KtRGBA flat = Flat<KtRGBA>("RGBA", KI_TYPE_RGBA);
  const float t = std::exp(-0.5f * 2);
  EXPECT_NEAR(flat.r, 0.5f * (0.3f * (1 - t) / 0.5f + t), 1e-4f);
  EXPECT_NEAR(r.color.g, 0.5f * 0.2f * (1 - t) / 0.5f, 1e-4f);
  EXPECT_NEAR(colour.r, flat.r, 1e-3f);
  EXPECT_NEAR(colour.g, flat.g, 1e-3f);
  EXPECT_NEAR(colour.b, flat.b, 1e-3f);
  EXPECT_NEAR(covered.r, 1, 1e-6f);
  EXPECT_NEAR(Flat<KtRGBA>("volume", KI_TYPE_RGBA).b, 0.5f * 0.1f * (1 - t) / 0.5f, 1e-4f);
}

TEST_F(TraceAOVTest, ADeepAtmosphereTakesARowOfItsOwnInFrontOfTheLayer) {
  Plane(2, kRed);
  KtNode* haze = KiNode("flat");
  KiNodeSetRGB(haze, "opacity", 0.5f, 0.5f, 0.5f);
  KiNodeSetPtr(KiUniverseGetOptions(), "atmosphere", haze);
  Render({"RGBA RGBA", "RGBA volume"}, {"FLOAT Z", "FLOAT ZBack", "RGB volume_opacity"});
  Trace();
  // The haze over [0, 3], then the plane at 3.
  EXPECT_EQ(Rows("Z"), (std::vector<float>{0, 3}));
  EXPECT_EQ(Rows("ZBack"), (std::vector<float>{3, 3}));
  const std::vector<KtRGB> opacity = TypedRows<KtRGB>("volume_opacity", KI_TYPE_RGB);
  ASSERT_FALSE(opacity.empty());
  EXPECT_FLOAT_EQ(opacity[0].g, 0.5f);
  ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 1, 0.5f, 0.5f, 1);
  ExpectRGBA(Flat<KtRGBA>("volume", KI_TYPE_RGBA), 0.5f, 0.5f, 0.5f, 0.5f);
}

TEST_F(TraceAOVTest, ZIsCappedByTheFarClipOfTheCamera) {
  Plane(2, kRed);
  Render({"FLOAT Z", "FLOAT ZBack"});
  CameraRecord camera;
  camera.node = KiUniverseGetOptions();
  TheRenderContext()->camera_record = &camera;
  TheRenderContext()->far_clip = 2.5f;
  Trace();
  EXPECT_FLOAT_EQ(Flat<float>("Z", KI_TYPE_FLOAT), 2.5f);
  EXPECT_FLOAT_EQ(Flat<float>("ZBack", KI_TYPE_FLOAT), 2.5f);
}

TEST_F(TraceAOVTest, AnImageSampleOutOfRangeBecomesTheBadPixelColour) {
  KiNodeSetRGB(KiUniverseGetOptions(), "error_color_bad_pixel", 0, 1, 0);
  Render({"RGBA RGBA", "FLOAT A"});
  const struct {
    float r, a;
    const char* warning;
  } kCases[] = {
      {0.5f, 1.5f, "out-of-range sample alpha in pixel (2,1), alpha=1.5"},
      {NAN, 1, "ignoring infinity/NaN image sample in pixel (2,1), rgba=(nan,0,0,1)"},
  };
  for (const auto& c : kCases) {
    EXPECT_TRUE(CheckImageSample(&cursor_, output_.builtin, kOpaque, c.r, 0, 0, c.a));
    EXPECT_EQ(Warnings(c.warning), 1) << c.warning;
    ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 0, 1, 0, 1);
    EXPECT_EQ(Flat<float>("A", KI_TYPE_FLOAT), 1);
  }
  Options().AA_sample_clamp = 2;
  CheckImageSample(&cursor_, output_.builtin, kOpaque, 5, 1, 0, 0.5f);
  ExpectRGBA(Flat<KtRGBA>("RGBA", KI_TYPE_RGBA), 2, 1, 0, 0.5f);
}

}  // namespace
}  // namespace kivrel::testing
