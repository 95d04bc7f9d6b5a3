// Production-size scenes made by code through the public interface, for the benchmarks that
// time whole renders and for profiling them. Each builder fills the current session (between
// KiBegin and KiEnd) with its geometry, shaders, lights, camera and options; the caller adds
// the outputs and the thread count. Nothing is read from outside: the one texture, the dome's
// sky, is generated here and written with the image library.
//
//   room       a diffuse room around a million-triangle rippled torus, a quad light in the
//              ceiling, three diffuse bounces
//   dome       glass and glossy metal under a dome lit by a generated latitude-longitude sky
//   displaced  a Catmull-Clark cage subdivided five times and displaced by fractal noise
//   hair       a million hairs over a ball, with the hair shader
//   forest     100,000 instances of three tree meshes on a hillside
//   volume     a sphere of scattering haze lit by a spot light, over a floor
//   field      2,304 instances of one rippled torus of 102,400 triangles on a ground quad,
//              under a distant sun and a constant sky, one diffuse bounce
//   yard       256 small lamps, most of limited reach and some of unlimited reach, among 300
//              boxes on a ground quad at night, one diffuse bounce
//
// SceneSize scales the frame and the geometry together: detail 1 is production size, a
// smaller detail makes a quick or picture-check version of the same scene.
#pragma once

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ki.h"

namespace kivrel::bench {

enum class SceneKind { kRoom, kDome, kDisplaced, kHair, kForest, kVolume, kField, kYard };

constexpr SceneKind kAllScenes[] = {SceneKind::kRoom,  SceneKind::kHair,      SceneKind::kForest,
                                    SceneKind::kDome,  SceneKind::kDisplaced, SceneKind::kVolume,
                                    SceneKind::kField, SceneKind::kYard};

inline const char* SceneName(SceneKind kind) {
  switch (kind) {
    case SceneKind::kRoom:
      return "room";
    case SceneKind::kDome:
      return "dome";
    case SceneKind::kDisplaced:
      return "displaced";
    case SceneKind::kHair:
      return "hair";
    case SceneKind::kForest:
      return "forest";
    case SceneKind::kVolume:
      return "volume";
    case SceneKind::kField:
      return "field";
    case SceneKind::kYard:
      return "yard";
  }
  return "";
}

// The frame and the amount of geometry. detail scales the primitive counts (a million
// triangles, a million hairs, 100,000 instances at 1); the renders are sized so that eight
// threads take about a second on each scene.
struct SceneSize {
  int xres = 480;
  int yres = 270;
  int aa_samples = 2;
  double detail = 1.0;
};

namespace scene_detail {

constexpr float kPi = 3.14159265358979f;

// A mesh of triangles or quads, kept in plain vectors until it is handed to a node.
struct Mesh {
  std::vector<KtPoint> points;
  std::vector<uint32_t> nsides;
  std::vector<uint32_t> vidxs;

  void triangle(uint32_t a, uint32_t b, uint32_t c) {
    nsides.push_back(3);
    vidxs.insert(vidxs.end(), {a, b, c});
  }
  void quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    nsides.push_back(4);
    vidxs.insert(vidxs.end(), {a, b, c, d});
  }
};

inline KtArray* Floats(const std::vector<float>& v) {
  return KiArrayConvert(uint32_t(v.size()), 1, KI_TYPE_FLOAT, v.data());
}

inline KtNode* Named(const char* type, const char* name) {
  KtNode* node = KiNode(type);
  KiNodeSetStr(node, "name", name);
  return node;
}

inline KtNode* Lambert(const char* name, float r, float g, float b) {
  KtNode* s = Named("lambert", name);
  KiNodeSetFlt(s, "Kd", 0.8f);
  KiNodeSetRGB(s, "Kd_color", r, g, b);
  return s;
}

inline KtNode* Polymesh(const char* name, const Mesh& m, KtNode* shader, bool smooth) {
  KtNode* node = Named("polymesh", name);
  KiNodeSetArray(node, "nsides", KiArrayConvert(uint32_t(m.nsides.size()), 1, KI_TYPE_UINT, m.nsides.data()));
  KiNodeSetArray(node, "vidxs", KiArrayConvert(uint32_t(m.vidxs.size()), 1, KI_TYPE_UINT, m.vidxs.data()));
  KiNodeSetArray(node, "vlist", KiArrayConvert(uint32_t(m.points.size()), 1, KI_TYPE_POINT, m.points.data()));
  if (shader) KiNodeSetPtr(node, "shader", shader);
  KiNodeSetBool(node, "smoothing", smooth);
  return node;
}

// A grid of nu x nv vertices over (u, v) in [0,1]^2, wrapped in u and in v as asked, made of
// two triangles a cell (or one quad), with positions from `at`.
template <class At>
Mesh Grid(uint32_t nu, uint32_t nv, bool wrap_u, bool wrap_v, bool quads, At&& at) {
  Mesh m;
  const uint32_t cu = wrap_u ? nu : nu - 1, cv = wrap_v ? nv : nv - 1;
  m.points.reserve(size_t(nu) * nv);
  for (uint32_t j = 0; j < nv; ++j)
    for (uint32_t i = 0; i < nu; ++i) m.points.push_back(at(float(i) / float(cu), float(j) / float(cv)));
  const size_t cells = size_t(cu) * cv;
  m.nsides.reserve(quads ? cells : 2 * cells);
  m.vidxs.reserve(cells * (quads ? 4 : 6));
  for (uint32_t j = 0; j < cv; ++j)
    for (uint32_t i = 0; i < cu; ++i) {
      const uint32_t i1 = (i + 1) % nu, j1 = (j + 1) % nv;
      const uint32_t a = j * nu + i, b = j * nu + i1, c = j1 * nu + i1, d = j1 * nu + i;
      if (quads) {
        m.quad(a, b, c, d);
      } else {
        m.triangle(a, b, c);
        m.triangle(a, c, d);
      }
    }
  return m;
}

// A torus of radii R and r whose tube ripples, so that no two neighbouring triangles are
// coplanar: 2 * nu * nv triangles.
inline Mesh RippledTorus(float R, float r, uint32_t nu, uint32_t nv) {
  return Grid(nu, nv, true, true, false, [&](float u, float v) {
    const float a = 2 * kPi * u, b = 2 * kPi * v;
    const float rr = r * (1 + 0.08f * std::sin(23 * a) * std::sin(11 * b));
    const float ring = R + rr * std::cos(b);
    return KtPoint{ring * std::cos(a), rr * std::sin(b), ring * std::sin(a)};
  });
}

// A unit sphere of nu x nv quads (poles pinched), for cages and for the objects under the dome.
inline Mesh Sphere(float radius, uint32_t nu, uint32_t nv, bool quads) {
  return Grid(nu, nv, true, false, quads, [&](float u, float v) {
    const float a = 2 * kPi * u, b = kPi * v;
    return KtPoint{radius * std::sin(b) * std::cos(a), -radius * std::cos(b),
                   radius * std::sin(b) * std::sin(a)};
  });
}

inline void SetOptions(const SceneSize& size, KtNode* camera) {
  KtNode* o = KiUniverseGetOptions();
  KiNodeSetInt(o, "xres", size.xres);
  KiNodeSetInt(o, "yres", size.yres);
  KiNodeSetInt(o, "AA_samples", size.aa_samples);
  KiNodeSetPtr(o, "camera", camera);
  KiNodeSetStr(o, "pin_threads", "off");
}

inline KtNode* Camera(KtPoint at, KtPoint look, float fov) {
  KtNode* cam = Named("persp_camera", "bench_camera");
  KiNodeSetPnt(cam, "position", at.x, at.y, at.z);
  KiNodeSetPnt(cam, "look_at", look.x, look.y, look.z);
  KiNodeSetVec(cam, "up", 0, 1, 0);
  KiNodeSetFlt(cam, "fov", fov);
  return cam;
}

inline void Translate(KtNode* node, float x, float y, float z, float scale = 1, float turn = 0) {
  const float c = scale * std::cos(turn), s = scale * std::sin(turn);
  const KtMatrix m = {{c, 0, -s, 0}, {0, scale, 0, 0}, {s, 0, c, 0}, {x, y, z, 1}};
  KiNodeSetMatrix(node, "matrix", m);
}

inline uint32_t Scaled(double base, double detail, uint32_t least) {
  return std::max(least, uint32_t(std::lround(base * detail)));
}

// The room: five walls and a ceiling of quads facing inward, red and green side walls for the
// light they bleed, the torus on the floor and a square light under the ceiling.
inline void BuildRoom(const SceneSize& size) {
  const float w = 3;
  const auto wall = [&](const char* name, KtPoint a, KtPoint b, KtPoint c, KtPoint d, KtNode* shader) {
    Mesh m;
    m.points = {a, b, c, d};
    m.quad(0, 1, 2, 3);
    Polymesh(name, m, shader, false);
  };
  KtNode* white = Lambert("room_white", 0.8f, 0.8f, 0.78f);
  wall("floor", {-w, 0, -w}, {w, 0, -w}, {w, 0, w}, {-w, 0, w}, white);
  wall("ceiling", {-w, 2 * w, -w}, {-w, 2 * w, w}, {w, 2 * w, w}, {w, 2 * w, -w}, white);
  wall("back", {-w, 0, -w}, {-w, 2 * w, -w}, {w, 2 * w, -w}, {w, 0, -w}, white);
  wall("front", {-w, 0, w}, {w, 0, w}, {w, 2 * w, w}, {-w, 2 * w, w}, white);
  wall("left", {-w, 0, -w}, {-w, 0, w}, {-w, 2 * w, w}, {-w, 2 * w, -w},
       Lambert("room_red", 0.75f, 0.15f, 0.1f));
  wall("right", {w, 0, -w}, {w, 2 * w, -w}, {w, 2 * w, w}, {w, 0, w},
       Lambert("room_green", 0.15f, 0.6f, 0.2f));

  // About a million triangles at detail 1: 2 * 1000 * 500.
  const uint32_t nu = Scaled(1000, std::sqrt(size.detail), 16), nv = Scaled(500, std::sqrt(size.detail), 8);
  KtNode* torus =
      Polymesh("torus", RippledTorus(1.2f, 0.5f, nu, nv), Lambert("clay", 0.8f, 0.7f, 0.55f), true);
  Translate(torus, 0, 0.8f, -0.8f, 1, 0.4f);

  KtNode* light = Named("quad_light", "ceiling_light");
  const KtPoint v[4] = {
      {-1, 2 * w - 0.01f, -1}, {1, 2 * w - 0.01f, -1}, {1, 2 * w - 0.01f, 1}, {-1, 2 * w - 0.01f, 1}};
  KiNodeSetArray(light, "vertices", KiArrayConvert(4, 1, KI_TYPE_POINT, v));
  KiNodeSetRGB(light, "color", 1, 0.92f, 0.8f);
  KiNodeSetFlt(light, "intensity", 40);

  SetOptions(size, Camera({0, 3.2f, 2.9f}, {0, 1.4f, -1.5f}, 70));
  KtNode* o = KiUniverseGetOptions();
  KiNodeSetInt(o, "GI_diffuse_depth", 3);
  KiNodeSetInt(o, "GI_diffuse_samples", 1);
}

// A latitude-longitude sky: blue above, a pale band at the horizon, warm ground below, a bright
// sun and a ring of dark "buildings" so that reflections show where they come from.
inline float SkyTexel(float u, float v, int channel) {
  const float elevation = (0.5f - v) * kPi;  // +pi/2 up
  if (elevation < 0) {
    const float ground[3] = {0.35f, 0.28f, 0.2f};
    return ground[channel] * (0.6f + 0.4f * std::exp(8 * elevation));
  }
  const float t = std::exp(-6 * elevation);
  const float zenith[3] = {0.15f, 0.3f, 0.8f}, horizon[3] = {0.9f, 0.85f, 0.8f};
  float c = zenith[channel] + (horizon[channel] - zenith[channel]) * t;
  const float bldg = 0.12f * (0.5f + 0.5f * std::sin(37 * u * kPi)) * (1 + std::sin(5 * u * kPi));
  if (elevation < bldg) c *= 0.15f;
  const float du = u - 0.3f, dv = v - 0.3f;
  if (du * du + dv * dv < 0.0004f) c = (channel == 2 ? 40 : 60);
  return c;
}

// Writes the sky as a float EXR of 1024 x 512; the name is the process's own.
inline std::string WriteSkyTexture() {
  const std::string path = "/tmp/ki_bench_sky_" + std::to_string(getpid()) + ".exr";
  const int w = 1024, h = 512;
  std::vector<float> pixels(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(size_t(y) * w + x) * 3 + c] = SkyTexel((x + 0.5f) / w, (y + 0.5f) / h, c);
  auto out = OIIO::ImageOutput::create(path);
  if (!out) return "";
  OIIO::ImageSpec spec(w, h, 3, OIIO::TypeDesc::FLOAT);
  const bool ok =
      out->open(path, spec) && out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) && out->close();
  return ok ? path : "";
}

inline KtNode* Standard(const char* name) {
  KtNode* s = Named("standard", name);
  KiNodeSetFlt(s, "Kd", 0);
  return s;
}

// Glass and metal spheres and a glass torus on a matte floor, under the sky dome; the camera
// and the mirror rays see the same sky as the background.
inline bool BuildDome(const SceneSize& size) {
  const std::string sky_path = WriteSkyTexture();
  if (sky_path.empty()) return false;
  KtNode* map = Named("image", "sky_map");
  KiNodeSetStr(map, "filename", sky_path.c_str());
  KtNode* dome = Named("skydome_light", "dome");
  KiNodeSetStr(dome, "format", "latlong");
  KiNodeSetInt(dome, "samples", 3);
  KiNodeLink(map, "color", dome);
  KtNode* background = Named("sky", "sky_background");
  KiNodeSetStr(background, "format", "latlong");
  KiNodeLink(map, "color", background);

  KtNode* glass = Standard("glass");
  KiNodeSetFlt(glass, "Kt", 1);
  KiNodeSetFlt(glass, "Kr", 1);
  KiNodeSetFlt(glass, "IOR", 1.5f);
  KiNodeSetBool(glass, "Fresnel", true);
  KiNodeSetBool(glass, "Fresnel_use_IOR", true);
  KtNode* metal = Standard("brushed_copper");
  KiNodeSetFlt(metal, "Ks", 0.95f);
  KiNodeSetRGB(metal, "Ks_color", 0.95f, 0.6f, 0.45f);
  KiNodeSetFlt(metal, "specular_roughness", 0.25f);
  KtNode* chrome = Standard("chrome");
  KiNodeSetFlt(chrome, "Kr", 0.9f);

  const uint32_t n = Scaled(256, std::sqrt(size.detail), 16);
  Translate(Polymesh("glass_ball", Sphere(1, n, n / 2, false), glass, true), -2.2f, 1, 0);
  Translate(Polymesh("copper_ball", Sphere(1, n, n / 2, false), metal, true), 0, 1, -1.2f);
  Translate(Polymesh("chrome_ball", Sphere(0.6f, n, n / 2, false), chrome, true), 1.4f, 0.6f, 1.3f);
  KtNode* ring = Polymesh("glass_ring", RippledTorus(0.9f, 0.3f, 2 * n, n), glass, true);
  Translate(ring, 2.4f, 0.95f, -0.8f, 1, 0.7f);
  KtNode* floor = Named("plane", "dome_floor");
  KiNodeSetVec(floor, "normal", 0, 1, 0);
  KiNodeSetPtr(floor, "shader", Lambert("dome_floor_grey", 0.5f, 0.5f, 0.5f));

  SetOptions(size, Camera({0, 2.5f, 7.5f}, {0, 0.8f, 0}, 45));
  KtNode* o = KiUniverseGetOptions();
  KiNodeSetPtr(o, "background", background);
  KiNodeSetInt(o, "GI_reflection_depth", 4);
  KiNodeSetInt(o, "GI_refraction_depth", 6);
  KiNodeSetInt(o, "GI_glossy_depth", 1);
  KiNodeSetInt(o, "GI_glossy_samples", 1);
  return true;
}

// A rounded cage of quads, five Catmull-Clark steps (1024 faces a cage face), displaced along
// its normals by four octaves of noise.
inline void BuildDisplaced(const SceneSize& size) {
  KtNode* ridges = Named("noise", "ridges");
  KiNodeSetInt(ridges, "octaves", 4);
  KiNodeSetVec(ridges, "scale", 2.5f, 2.5f, 2.5f);
  KtNode* rock = Standard("rock");
  KiNodeSetFlt(rock, "Kd", 0.8f);
  KiNodeSetRGB(rock, "Kd_color", 0.62f, 0.52f, 0.42f);
  KiNodeSetFlt(rock, "Ks", 0.05f);
  KiNodeSetFlt(rock, "specular_roughness", 0.5f);

  // 32 x 15 cage faces: 491,520 faces after five steps at detail 1.
  const uint32_t nu = Scaled(32, std::sqrt(size.detail), 8), nv = Scaled(16, std::sqrt(size.detail), 5);
  KtNode* blob = Polymesh("blob", Sphere(1.3f, nu, nv, true), rock, true);
  KiNodeSetStr(blob, "subdiv_type", "catclark");
  KiNodeSetByte(blob, "subdiv_iterations", uint8_t(size.detail >= 0.5 ? 5 : 3));
  KiNodeSetArray(blob, "disp_map", KiArrayConvert(1, 1, KI_TYPE_NODE, &ridges));
  KiNodeSetFlt(blob, "disp_height", 0.35f);
  KiNodeSetFlt(blob, "disp_zero_value", 0.5f);
  KiNodeSetFlt(blob, "disp_padding", 0.2f);
  KiNodeSetBool(blob, "disp_autobump", true);
  Translate(blob, 0, 1.3f, 0);

  KtNode* floor = Named("plane", "displaced_floor");
  KiNodeSetVec(floor, "normal", 0, 1, 0);
  KiNodeSetPtr(floor, "shader", Lambert("displaced_floor_grey", 0.5f, 0.5f, 0.5f));
  KtNode* key = Named("distant_light", "key");
  KiNodeSetVec(key, "direction", -0.6f, -0.7f, -0.4f);
  KiNodeSetFlt(key, "intensity", 2.5f);
  KtNode* sky = Named("skydome_light", "sky");
  KiNodeSetRGB(sky, "color", 0.6f, 0.7f, 0.9f);
  KiNodeSetFlt(sky, "intensity", 0.4f);

  SetOptions(size, Camera({0, 2.6f, 5.5f}, {0, 1.2f, 0}, 45));
  KiNodeSetInt(KiUniverseGetOptions(), "GI_diffuse_depth", 1);
}

// A ball covered in a million hairs of four control points (one cubic segment each), combed
// sideways and drooping, under a key and a fill light.
inline void BuildHair(const SceneSize& size) {
  const uint32_t hairs = Scaled(1e6, size.detail, 1000);
  const float ball = 1;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(0, 1);
  std::vector<KtPoint> points;
  points.reserve(size_t(hairs) * 4);
  for (uint32_t i = 0; i < hairs; ++i) {
    const float z = 2 * uni(rng) - 1, a = 2 * kPi * uni(rng), s = std::sqrt(1 - z * z);
    const KtVector n = {s * std::cos(a), z, s * std::sin(a)};
    const float len = 0.25f + 0.1f * uni(rng);
    for (int k = 0; k < 4; ++k) {
      const float t = float(k) / 3;
      const float out = ball + len * t;
      const float sway = 0.35f * len * t * t;
      points.push_back({n.x * out + sway, n.y * out - sway, n.z * out});
    }
  }
  KtNode* hair = Named("hair", "fur");
  KiNodeSetRGB(hair, "rootcolor", 0.18f, 0.09f, 0.04f);
  KiNodeSetRGB(hair, "tipcolor", 0.95f, 0.7f, 0.42f);
  KtNode* coat = Named("curves", "coat");
  KiNodeSetStr(coat, "basis", "bezier");
  const std::vector<uint32_t> counts(hairs, 4);
  KiNodeSetArray(coat, "num_points", KiArrayConvert(hairs, 1, KI_TYPE_UINT, counts.data()));
  KiNodeSetArray(coat, "points", KiArrayConvert(uint32_t(points.size()), 1, KI_TYPE_POINT, points.data()));
  KiNodeSetArray(coat, "radius", Floats({0.0025f}));
  KiNodeSetPtr(coat, "shader", hair);

  KtNode* core = Named("sphere", "hair_core");
  KiNodeSetFlt(core, "radius", ball + 0.005f);
  KiNodeSetPtr(core, "shader", Lambert("skin", 0.23f, 0.13f, 0.07f));
  KtNode* key = Named("distant_light", "key");
  KiNodeSetVec(key, "direction", -0.55f, -0.45f, -0.7f);
  KiNodeSetFlt(key, "intensity", 5);
  KtNode* fill = Named("distant_light", "fill");
  KiNodeSetVec(fill, "direction", 0.8f, -0.2f, 0.55f);
  KiNodeSetRGB(fill, "color", 0.65f, 0.75f, 1);
  KiNodeSetFlt(fill, "intensity", 1.2f);
  SetOptions(size, Camera({0.5f, 1.1f, 6.2f}, {0, 0, 0}, 36));
}

// A distant sun, and a constant sky that lights the scene as a dome and stands behind it.
struct Sun {
  const char* name;
  KtVector direction;
  KtRGB color;
  float intensity;
};
struct Sky {
  const char* dome_name;
  const char* background_name;
  KtRGB color;
  float intensity;
};

// Makes both; the background node, for the options.
inline KtNode* SunAndSky(const Sun& sun, const Sky& sky) {
  KtNode* light = Named("distant_light", sun.name);
  KiNodeSetVec(light, "direction", sun.direction.x, sun.direction.y, sun.direction.z);
  KiNodeSetRGB(light, "color", sun.color.r, sun.color.g, sun.color.b);
  KiNodeSetFlt(light, "intensity", sun.intensity);
  KtNode* dome = Named("skydome_light", sky.dome_name);
  KiNodeSetRGB(dome, "color", sky.color.r, sky.color.g, sky.color.b);
  KiNodeSetFlt(dome, "intensity", sky.intensity);
  KtNode* background = Named("sky", sky.background_name);
  KiNodeSetRGB(background, "color", sky.color.r, sky.color.g, sky.color.b);
  return background;
}

// A tree: a trunk and a cone of foliage, as one mesh with two shaders (shidxs).
inline KtNode* Tree(const char* name, uint32_t sides, uint32_t rings, float height, float spread,
                    KtNode* bark, KtNode* leaves) {
  Mesh m = Grid(sides, 2, true, false, false, [&](float u, float v) {
    const float a = 2 * kPi * u;
    return KtPoint{0.08f * std::cos(a), v * 0.35f * height, 0.08f * std::sin(a)};
  });
  const size_t trunk_faces = m.nsides.size();
  const Mesh crown = Grid(sides, rings, true, false, false, [&](float u, float v) {
    const float a = 2 * kPi * u, r = spread * (1 - v) * (1 + 0.15f * std::sin(7 * a + 9 * v));
    return KtPoint{r * std::cos(a), height * (0.25f + 0.75f * v), r * std::sin(a)};
  });
  const uint32_t base = uint32_t(m.points.size());
  m.points.insert(m.points.end(), crown.points.begin(), crown.points.end());
  m.nsides.insert(m.nsides.end(), crown.nsides.begin(), crown.nsides.end());
  for (uint32_t i : crown.vidxs) m.vidxs.push_back(base + i);
  KtNode* node = Polymesh(name, m, nullptr, true);
  std::vector<uint8_t> shidxs(m.nsides.size(), 1);
  std::fill(shidxs.begin(), shidxs.begin() + ptrdiff_t(trunk_faces), uint8_t(0));
  KiNodeSetArray(node, "shidxs", KiArrayConvert(uint32_t(shidxs.size()), 1, KI_TYPE_BYTE, shidxs.data()));
  KtNode* shaders[2] = {bark, leaves};
  KiNodeSetArray(node, "shader", KiArrayConvert(2, 1, KI_TYPE_NODE, shaders));
  KiNodeSetByte(node, "visibility", 0);  // seen only through its instances
  return node;
}

// 100,000 instances of three trees of a few thousand triangles each, scattered over a
// hillside at random sizes and turns, in low sun under a sky.
inline void BuildForest(const SceneSize& size) {
  KtNode* bark = Lambert("bark", 0.35f, 0.25f, 0.15f);
  KtNode* leaves[3] = {Lambert("fir", 0.12f, 0.35f, 0.12f), Lambert("pine", 0.2f, 0.42f, 0.1f),
                       Lambert("larch", 0.45f, 0.45f, 0.12f)};
  KtNode* trees[3] = {Tree("tree_fir", 48, 24, 2.2f, 0.6f, bark, leaves[0]),
                      Tree("tree_pine", 40, 32, 3.0f, 0.45f, bark, leaves[1]),
                      Tree("tree_larch", 64, 20, 1.6f, 0.8f, bark, leaves[2])};
  const uint32_t count = Scaled(1e5, size.detail, 100);
  const float extent = 300 * float(std::sqrt(double(count) / 1e5));
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(0, 1);
  const auto hill = [](float x, float z) { return 2.5f * std::sin(0.08f * x) * std::cos(0.06f * z); };
  for (uint32_t i = 0; i < count; ++i) {
    KtNode* inst = KiNode("ginstance");
    KiNodeSetPtr(inst, "node", trees[i % 3]);
    KiNodeSetByte(inst, "visibility", 255);
    const float x = (2 * uni(rng) - 1) * extent, z = -uni(rng) * 2 * extent;
    Translate(inst, x, hill(x, z), z, 0.7f + 0.6f * uni(rng), 2 * kPi * uni(rng));
  }
  Mesh ground = Grid(129, 129, false, false, false, [&](float u, float v) {
    const float x = (2 * u - 1) * extent * 1.5f, z = (0.1f - v * 1.1f) * 2 * extent;
    return KtPoint{x, hill(x, z), z};
  });
  Polymesh("hillside", ground, Lambert("meadow", 0.3f, 0.38f, 0.15f), true);
  KtNode* background = SunAndSky({"sun", {0.5f, -0.4f, -0.6f}, {1, 0.88f, 0.7f}, 3},
                                 {"sky", "forest_sky", {0.55f, 0.65f, 0.9f}, 0.5f});
  SetOptions(size, Camera({0, 14, 20}, {0, 0, -60}, 55));
  KiNodeSetPtr(KiUniverseGetOptions(), "background", background);
}

// A sphere of haze, marched in steps of 10 cm, lit by a spot light from above that casts the
// shadow of a ball through it, over a floor.
inline void BuildVolume(const SceneSize& size) {
  KtNode* haze = Named("volume_scattering", "haze");
  KiNodeSetFlt(haze, "density", 0.35f);
  KiNodeSetFlt(haze, "attenuation", 0.3f);
  KiNodeSetFlt(haze, "eccentricity", 0.4f);
  KiNodeSetRGB(haze, "rgb_density", 0.9f, 0.95f, 1);
  KiNodeSetInt(haze, "samples", 1);
  KtNode* cloud = Named("sphere", "cloud");
  KiNodeSetFlt(cloud, "radius", 1.8f);
  KiNodeSetPnt(cloud, "center", 0, 1.8f, 0);
  KiNodeSetFlt(cloud, "step_size", float(0.1 / std::sqrt(std::max(size.detail, 0.01))));
  KiNodeSetPtr(cloud, "shader", haze);

  KtNode* ball = Named("sphere", "occluder");
  KiNodeSetFlt(ball, "radius", 0.5f);
  KiNodeSetPnt(ball, "center", 0.3f, 2.4f, 0.2f);
  KiNodeSetPtr(ball, "shader", Lambert("occluder_grey", 0.6f, 0.6f, 0.6f));
  KtNode* floor = Named("plane", "volume_floor");
  KiNodeSetVec(floor, "normal", 0, 1, 0);
  KiNodeSetPtr(floor, "shader", Lambert("volume_floor_grey", 0.5f, 0.5f, 0.5f));

  KtNode* spot = Named("spot_light", "spot");
  KiNodeSetPnt(spot, "position", 0.8f, 6, 0.6f);
  KiNodeSetPnt(spot, "look_at", 0, 0, 0);
  KiNodeSetFlt(spot, "cone_angle", 40);
  KiNodeSetFlt(spot, "penumbra_angle", 8);
  KiNodeSetFlt(spot, "intensity", 120);
  KiNodeSetRGB(spot, "color", 1, 0.9f, 0.75f);
  SetOptions(size, Camera({0, 2, 7}, {0, 1.5f, 0}, 45));
}

// The field: rows of one rippled torus, each instance turned about the vertical and tipped by
// its own angles and standing on a ground quad. Its parts are apart from its nodes, so that a
// benchmark can hand the same geometry to another tracer.
struct FieldLayout {
  Mesh torus;
  struct Placement {
    KtMatrix m;  // the instance's object-to-world matrix
  };
  std::vector<Placement> placements;
  float ground = 0;  // half the side of the ground quad, which lies at y = 0
};

// 2 * 320 * 160 = 102,400 triangles in the torus and a grid of 48 x 48 instances at detail 1.
inline FieldLayout MakeFieldLayout(double detail) {
  FieldLayout f;
  const double d = std::sqrt(detail);
  f.torus = RippledTorus(0.5f, 0.2f, Scaled(320, d, 16), Scaled(160, d, 8));
  const uint32_t side = Scaled(48, d, 2);
  const float spacing = 1.6f, half = 0.5f * spacing * float(side);
  f.ground = 1.5f * half;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(0, 1);
  for (uint32_t j = 0; j < side; ++j)
    for (uint32_t i = 0; i < side; ++i) {
      const float turn = 2 * kPi * uni(rng), tip = 1.2f * uni(rng);
      const float x = (float(i) + 0.2f + 0.6f * uni(rng)) * spacing - half;
      const float z = (float(j) + 0.2f + 0.6f * uni(rng)) * spacing - half;
      // Tipped about x, then turned about y; lifted so that the ring rests on the ground.
      const float ct = std::cos(tip), st = std::sin(tip), cy = std::cos(turn), sy = std::sin(turn);
      const float lift = 0.7f * st + 0.2f * ct;
      f.placements.push_back(
          {{{cy, 0, -sy, 0}, {st * sy, ct, st * cy, 0}, {ct * sy, -st, ct * cy, 0}, {x, lift, z, 1}}});
    }
  return f;
}

// Where the field's sun shines.
constexpr KtVector kFieldSunDirection = {-0.4f, -0.7f, -0.5f};

inline void BuildField(const SceneSize& size) {
  const FieldLayout f = MakeFieldLayout(size.detail);
  KtNode* torus = Polymesh("field_torus", f.torus, Lambert("field_clay", 0.75f, 0.62f, 0.48f), true);
  KiNodeSetByte(torus, "visibility", 0);  // seen only through its instances
  for (const FieldLayout::Placement& p : f.placements) {
    KtNode* inst = KiNode("ginstance");
    KiNodeSetPtr(inst, "node", torus);
    KiNodeSetByte(inst, "visibility", 255);
    KiNodeSetMatrix(inst, "matrix", p.m);
  }
  Mesh ground;
  const float g = f.ground;
  ground.points = {{-g, 0, -g}, {-g, 0, g}, {g, 0, g}, {g, 0, -g}};
  ground.quad(0, 1, 2, 3);
  Polymesh("field_ground", ground, Lambert("field_soil", 0.4f, 0.36f, 0.3f), false);
  KtNode* background = SunAndSky({"field_sun", kFieldSunDirection, {1, 0.9f, 0.75f}, 2.5f},
                                 {"field_sky", "field_background", {0.5f, 0.62f, 0.9f}, 0.6f});
  SetOptions(size, Camera({0, 9, 30}, {0, 0, 4}, 50));
  KtNode* o = KiUniverseGetOptions();
  KiNodeSetPtr(o, "background", background);
  KiNodeSetInt(o, "GI_diffuse_depth", 1);
  KiNodeSetInt(o, "GI_diffuse_samples", 1);
}

// The yard: boxes of many sizes scattered over a ground quad at night, lit only by lamps. Most
// lamps decay with distance, so the options' low-light threshold bounds their reach and the
// light lookup tree offers a shading point only the few nearby; one in sixteen has no decay and
// reaches everywhere, so every point also loops over those. Sizes and places come from one
// seeded generator, so the scene is the same on every run.
constexpr uint32_t kYardLamps = 256;
constexpr uint32_t kYardBoxes = 300;
constexpr float kYardHalf = 30;  // half the side of the ground

inline void YardBoxes(double detail, std::mt19937& rng) {
  std::uniform_real_distribution<float> uni(0, 1);
  KtNode* shaders[] = {Lambert("yard_stone", 0.55f, 0.52f, 0.48f), Lambert("yard_brick", 0.6f, 0.3f, 0.22f),
                       Lambert("yard_wood", 0.45f, 0.33f, 0.2f)};
  const uint32_t count = Scaled(kYardBoxes, detail, 8);
  for (uint32_t i = 0; i < count; ++i) {
    const float w = 0.3f + 1.2f * uni(rng), d = 0.3f + 1.2f * uni(rng), h = 0.2f + 2.2f * uni(rng) * uni(rng);
    const float x = (2 * uni(rng) - 1) * (kYardHalf - 1), z = (2 * uni(rng) - 1) * (kYardHalf - 1);
    KtNode* box = KiNode("box");
    KiNodeSetPnt(box, "min", -0.5f * w, 0, -0.5f * d);
    KiNodeSetPnt(box, "max", 0.5f * w, h, 0.5f * d);
    KiNodeSetPtr(box, "shader", shaders[i % 3]);
    Translate(box, x, 0, z, 1, 2 * kPi * uni(rng));
  }
}

inline void YardLamps(double detail, std::mt19937& rng) {
  std::uniform_real_distribution<float> uni(0, 1);
  const uint32_t count = Scaled(kYardLamps, detail, 8);
  for (uint32_t i = 0; i < count; ++i) {
    KtNode* lamp = KiNode("point_light");
    const float x = (2 * uni(rng) - 1) * kYardHalf, z = (2 * uni(rng) - 1) * kYardHalf;
    KtPoint at = {x, 0.4f + 2.5f * uni(rng), z};
    KiNodeSetArray(lamp, "position", KiArrayConvert(1, 1, KI_TYPE_POINT, &at));
    KiNodeSetFlt(lamp, "radius", 0.05f);
    KiNodeSetRGB(lamp, "color", 1, 0.55f + 0.35f * uni(rng), 0.3f + 0.4f * uni(rng));
    if (i % 16 == 15) {
      KiNodeSetStr(lamp, "decay_type", "constant");
      KiNodeSetFlt(lamp, "intensity", 0.01f);
    } else {
      KiNodeSetFlt(lamp, "intensity", 4 + 8 * uni(rng));
    }
  }
}

inline void BuildYard(const SceneSize& size) {
  std::mt19937 rng(23);
  YardBoxes(size.detail, rng);
  YardLamps(size.detail, rng);
  Mesh ground;
  const float g = kYardHalf;
  ground.points = {{-g, 0, -g}, {-g, 0, g}, {g, 0, g}, {g, 0, -g}};
  ground.quad(0, 1, 2, 3);
  Polymesh("yard_ground", ground, Lambert("yard_gravel", 0.4f, 0.4f, 0.38f), false);
  SetOptions(size, Camera({0, 20, 45}, {0, 0, 5}, 55));
  KtNode* o = KiUniverseGetOptions();
  KiNodeSetFlt(o, "low_light_threshold", 0.25f);
  KiNodeSetInt(o, "GI_diffuse_depth", 1);
  KiNodeSetInt(o, "GI_diffuse_samples", 1);
}

}  // namespace scene_detail

// Fills the current session with the scene; false when its texture could not be written.
inline bool BuildScene(SceneKind kind, const SceneSize& size) {
  using namespace scene_detail;
  switch (kind) {
    case SceneKind::kRoom:
      BuildRoom(size);
      return true;
    case SceneKind::kDome:
      return BuildDome(size);
    case SceneKind::kDisplaced:
      BuildDisplaced(size);
      return true;
    case SceneKind::kHair:
      BuildHair(size);
      return true;
    case SceneKind::kForest:
      BuildForest(size);
      return true;
    case SceneKind::kVolume:
      BuildVolume(size);
      return true;
    case SceneKind::kField:
      BuildField(size);
      return true;
    case SceneKind::kYard:
      BuildYard(size);
      return true;
  }
  return false;
}

// Removes what BuildScene wrote outside the session (the dome's texture).
inline void RemoveSceneFiles() { unlink(("/tmp/ki_bench_sky_" + std::to_string(getpid()) + ".exr").c_str()); }

// One output: RGBA through a gaussian filter to the given driver node.
inline void SetOutput(KtNode* driver) {
  KtNode* filter = KiNodeLookUpByName("bench_filter");
  if (!filter) {
    filter = scene_detail::Named("gaussian_filter", "bench_filter");
    KiNodeSetFlt(filter, "width", 2);
  }
  const std::string statement = std::string("RGBA RGBA bench_filter ") + KiNodeGetName(driver);
  KtArray* outputs = KiArrayAllocate(1, 1, KI_TYPE_STRING);
  KiArraySetStr(outputs, 0, statement.c_str());
  KiNodeSetArray(KiUniverseGetOptions(), "outputs", outputs);
}

// A PNG file output, for looking at the scene.
inline void SetPngOutput(const char* path) {
  KtNode* png = scene_detail::Named("driver_png", "bench_png");
  KiNodeSetStr(png, "filename", path);
  SetOutput(png);
}

// A float OpenEXR file output, for comparing two builds' images bit for bit.
inline void SetExrOutput(const char* path) {
  KtNode* exr = scene_detail::Named("driver_exr", "bench_exr");
  KiNodeSetStr(exr, "filename", path);
  SetOutput(exr);
}

}  // namespace kivrel::bench
