// What the built-in shaders share: one constant table per type that declares its parameters
// and gives their indices, the private block that initialize makes and finish frees, the
// update of AOV names, a guard that puts shading-context fields back, the opacity prologues
// and the tests that end an evaluation early.
#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/memory.h"
#include "ki/aov.h"
#include "ki/msg.h"
#include "ki/node.h"
#include "ki/params.h"
#include "ki/ray.h"
#include "ki/shader_globals.h"
#include "ki/shader_globals_queries.h"
#include "scene/options.h"
#include "trace/object_rules.h"
#include "trace/shader_eval.h"

namespace kivrel {

// ---------------------------------------------------------------------------------------------
// Parameter tables

// One parameter of a built-in type: its declaration and its metadata. The position in the
// type's table is the parameter's index.
struct ParamSpec {
  const char* name = nullptr;
  uint8_t type = KI_TYPE_NONE;
  float v[4] = {0, 0, 0, 0};           // FLOAT, RGB, RGBA, VECTOR, POINT2
  int i = 0;                           // INT, BOOL, ENUM, BYTE
  const char* str = nullptr;           // STRING
  const char* const* enums = nullptr;  // ENUM: null-terminated value names
  bool linkable = true;                // false: a link into it is refused
  bool always_linear = false;          // a colour the shader gamma leaves alone

  // The same parameter marked non-linkable: read outside evaluate, or it selects a mode.
  constexpr ParamSpec Fixed() const {
    ParamSpec p = *this;
    p.linkable = false;
    return p;
  }
  constexpr ParamSpec Linear() const {
    ParamSpec p = *this;
    p.always_linear = true;
    return p;
  }
};

namespace param {
constexpr ParamSpec Flt(const char* name, float d) { return {name, KI_TYPE_FLOAT, {d, 0, 0, 0}}; }
constexpr ParamSpec Rgb(const char* name, float r, float g, float b) {
  return {name, KI_TYPE_RGB, {r, g, b, 0}};
}
constexpr ParamSpec Rgba(const char* name, float r, float g, float b, float a) {
  return {name, KI_TYPE_RGBA, {r, g, b, a}};
}
constexpr ParamSpec Vec(const char* name, float x, float y, float z) {
  return {name, KI_TYPE_VECTOR, {x, y, z, 0}};
}
constexpr ParamSpec Pnt2(const char* name, float x, float y) { return {name, KI_TYPE_POINT2, {x, y, 0, 0}}; }
constexpr ParamSpec Byte(const char* name, uint8_t d) { return {name, KI_TYPE_BYTE, {}, d}; }
constexpr ParamSpec Pnt(const char* name, float x, float y, float z) {
  return {name, KI_TYPE_POINT, {x, y, z, 0}};
}
constexpr ParamSpec Int(const char* name, int d) { return {name, KI_TYPE_INT, {}, d}; }
constexpr ParamSpec Bool(const char* name, bool d) { return {name, KI_TYPE_BOOLEAN, {}, d ? 1 : 0}; }
constexpr ParamSpec Enum(const char* name, int d, const char* const* values) {
  return {name, KI_TYPE_ENUM, {}, d, nullptr, values};
}
constexpr ParamSpec Str(const char* name, const char* d) { return {name, KI_TYPE_STRING, {}, 0, d}; }
}  // namespace param

// The index of a parameter in its type's table; a name the table lacks does not compile.
template <size_t N>
consteval int ParamIndex(const ParamSpec (&table)[N], std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (std::string_view(table[i].name) == name) return int(i);
  throw "no parameter of that name in the table";
}

constexpr bool IsAovParam(const ParamSpec& p) {
  return p.type == KI_TYPE_STRING && std::string_view(p.name).starts_with("aov_");
}

// How many AOV names the table declares: the STRING parameters named "aov_...".
template <size_t N>
consteval size_t AovCount(const ParamSpec (&table)[N]) {
  size_t n = 0;
  for (const ParamSpec& p : table)
    if (IsAovParam(p)) ++n;
  return n;
}

// Declares one parameter with offset -1 and sets its metadata items.
void DeclareShaderParam(KtList* params, KtMetaDataStore* mds, const ParamSpec& p);

// The body of a parameters method: the table, in order.
template <size_t N>
void DeclareShaderParams(KtList* params, KtMetaDataStore* mds, const ParamSpec (&table)[N]) {
  for (const ParamSpec& p : table) DeclareShaderParam(params, mds, p);
}

// A parameters method made from a table, for the method table of a type.
template <const auto& kTable>
void ParametersFromTable(KtList* params, KtMetaDataStore* mds) {
  DeclareShaderParams(params, mds, kTable);
}

// ---------------------------------------------------------------------------------------------
// The private block

// The node's private block, the scene graph's flag bit masked off; null when initialize could
// not allocate it.
template <class Block>
inline Block* BlockOf(const KtNode* node) {
  return static_cast<Block*>(KiNodeGetLocalData(node));
}

// Initialize: a zeroed block as the node's local data, or null after the error.
template <class Block>
void InitializeBlock(KtNode* node, void*) {
  static_assert(std::is_trivially_destructible_v<Block>, "finish frees the block without a destructor");
  void* memory = KiMalloc(sizeof(Block));
  if (!memory) LogFailedAllocation(sizeof(Block));
  KiNodeSetLocalData(node, memory ? new (memory) Block{} : nullptr);
}

// Finish: frees the block and hands free memory back to the system.
template <class Block>
void FinishBlock(KtNode* node) {
  if (Block* block = BlockOf<Block>(node)) {
    KiFree(block);
    ReleaseAllocatorMemory();
  }
}

// ---------------------------------------------------------------------------------------------
// AOV names

// Reads every "aov_..." parameter of the table, in order, into `names` (empty when a read
// fails) and, while a session is active, registers each name given as an RGB AOV blended by
// opacity. `names` holds AovCount(table) strings.
void UpdateAovNames(KtNode* node, const ParamSpec* table, size_t count, KtString* names);

template <const auto& kTable, size_t M>
void UpdateAovNames(KtNode* node, KtString (&names)[M]) {
  static_assert(M == AovCount(kTable), "one name slot per AOV parameter");
  UpdateAovNames(node, kTable, std::size(kTable), names);
}

// Writes one term to its AOV; an empty name writes nothing.
inline void WriteAov(const KtShaderGlobals* sg, const KtString& name, const KtRGB& value) {
  if (!name.empty()) KiAOVSetRGBKtString(sg, name, value);
}

// ---------------------------------------------------------------------------------------------
// Context fields a shader changes to steer its inputs or the light loop

// Saves the given fields of the shading context and puts them back when it goes out of scope,
// unless Keep() was called.
template <class... T>
class ContextRestore {
 public:
  explicit ContextRestore(T&... fields) : fields_(fields...), saved_(fields...) {}
  ~ContextRestore() {
    if (restore_) fields_ = saved_;
  }
  ContextRestore(const ContextRestore&) = delete;
  ContextRestore& operator=(const ContextRestore&) = delete;

  // The changed values stay in the context.
  void Keep() { restore_ = false; }

 private:
  std::tuple<T&...> fields_;
  std::tuple<T...> saved_;
  bool restore_ = true;
};

// ---------------------------------------------------------------------------------------------
// Opacity and early ends

// A channel above 0 is kept up to 1; 0, a negative value or NaN becomes 0.
inline float ClampOpacity(float x) { return x > 0 ? (x < 1 ? x : 1) : 0; }

// Reads and clamps the opacity input and writes it as the output opacity.
inline KtRGB OpacityPrologue(KtShaderGlobals* sg, const KtNode* node, int index) {
  const KtRGB o = EvalOpacity(sg, node, index);
  sg->out_opacity = {ClampOpacity(o.r), ClampOpacity(o.g), ClampOpacity(o.b)};
  return sg->out_opacity;
}

// With the options' fast opacity, the stochastic all-or-nothing decision on the prologue's
// opacity: true when the surface is to be skipped; otherwise o becomes what the decision left
// as the output opacity.
inline bool FastOpacitySkips(KtShaderGlobals* sg, KtRGB* o) {
  if (!g_options || !g_options->enable_fast_opacity) return false;
  if (KiShaderGlobalsApplyOpacity(sg, *o)) return true;
  *o = sg->out_opacity;
  return false;
}

// The opening of shaders with a grey FLOAT opacity: read only on an object that is not
// opaque; true when fast opacity decided to skip the surface. Without an object, or on an
// opaque one, the output opacity stays as the context had it.
inline bool FloatOpacitySkips(KtShaderGlobals* sg, const KtNode* node, int index) {
  if (!sg->object || ShapeFlag(sg->object, KI_SHAPE_FLAG_OPAQUE)) return false;
  const float o = ClampOpacity(EvalFlt(sg, node, index));
  sg->out_opacity = {o, o, o};
  return g_options && g_options->enable_fast_opacity && KiShaderGlobalsApplyOpacity(sg, sg->out_opacity);
}

inline bool IsShadowRay(const KtShaderGlobals* sg) { return sg->ray_type & KI_RAY_SHADOW; }

// Every channel below 1e-4 in magnitude: nothing worth shading.
inline bool Negligible(const KtRGB& c) {
  return std::fabs(c.r) < 1e-4f && std::fabs(c.g) < 1e-4f && std::fabs(c.b) < 1e-4f;
}

}  // namespace kivrel
