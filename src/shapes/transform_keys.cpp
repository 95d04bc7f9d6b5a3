/*
 * Turns the transform keys sent to a shape into one block of floats on its record, and answers
 * matrix and bounds questions from that block. Setup copies the keys, composes them with the
 * stored ones if asked, drops redundant ones, repairs degenerate ones, then swaps in the new block
 * and recomputes the parent bounds. One key is stored as a matrix followed by its inverse; several
 * are stored 16 floats apiece without inverses, either as matrices or, for curved motion, as
 * decomposed transforms. Readers must therefore check nkeys and decomposed before they interpret
 * matrix_keys.
 */
#include "shapes/transform_keys.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/runtime.h"
#include "ki/array.h"
#include "ki/math.h"
#include "ki/memory.h"
#include "ki/msg.h"
#include "math/bbox.h"
#include "math/matrix.h"
#include "math/time_samples.h"
#include "math/transform.h"
#include "scene/node.h"
#include "scene/options.h"
#include "shapes/shape_common.h"

namespace kivrel {
namespace {

// Twenty samples a key segment, the end key included, so the swept box holds the whole arc.
constexpr int kArcSamples = 22;
// This is 1/21, so sample j lies at j/21. The loops set the last sample, j = 21, to exactly 1
// rather than to 21 times a rounded step.
constexpr float kArcStep = 0.04761905f;

// Without options, motion counts as curved.
bool CurvedMotion() { return !g_options || g_options->curved_motionblur; }

using Keys = std::vector<std::array<float, 16>>;

void ToMatrix(const float* k, KtMatrix out) { std::memcpy(out, k, sizeof(KtMatrix)); }
// Views a key's 16 floats in place, without a copy. Only valid on blocks whose record has
// decomposed set, or on a DecomposedTransform passed as floats.
const DecomposedTransform* AsDecomposed(const float* k) {
  return reinterpret_cast<const DecomposedTransform*>(k);
}

// The inverse by cofactors in double precision, rounded to floats.
bool InvertDouble(const KtMatrix m, KtMatrix out) {
  double a[4][4], inv[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) a[i][j] = m[i][j];
  // Determinant of the 3x3 left when row r and column c are struck out; si advances only on kept
  // rows, sj only on kept columns.
  auto minor3 = [&](int r, int c) {
    double s[3][3];
    for (int i = 0, si = 0; i < 4; ++i) {
      if (i == r) continue;
      for (int j = 0, sj = 0; j < 4; ++j)
        if (j != c) s[si][sj++] = a[i][j];
      ++si;
    }
    return s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
           s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
           s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
  };
  double det = 0;
  for (int j = 0; j < 4; ++j) det += ((j & 1) ? -a[0][j] : a[0][j]) * minor3(0, j);
  // A zero or non-finite determinant leaves out unwritten, so the caller has to supply the inverse
  // another way.
  if (det == 0 || !std::isfinite(det)) return false;
  // Writing to [j][i] transposes the cofactors as they are made, which the inverse needs: the
  // cofactor of row 0, column 1 lands in row 1, column 0.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) inv[j][i] = (((i + j) & 1) ? -1.0 : 1.0) * minor3(i, j) / det;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i][j] = float(inv[i][j]);
  return true;
}

// In a flat 4x4 the diagonal sits at 0, 5, 10 and 15, the multiples of 5. The comparison is exact,
// so a nearly identical matrix stays a real key.
bool IsIdentity(const float* k) {
  for (int i = 0; i < 16; ++i)
    if (k[i] != ((i % 5 == 0) ? 1.0f : 0.0f)) return false;
  return true;
}

// The record's keys as matrices.
Keys ExistingMatrices(const KtShapeData* record) {
  Keys keys(record->nkeys);
  for (uint32_t k = 0; k < record->nkeys; ++k) {
    KtMatrix m;
    ShapeKeyMatrix(record, k, m);
    std::memcpy(keys[k].data(), m, sizeof m);
  }
  return keys;
}

// Multiplies stored keys by sent keys, pair by pair. A side with a single key is repeated for all
// keys of the other: 1 stored and 3 sent give 3 keys. The products go to a new vector, so the
// record is not changed here.
Keys Compose(const KtShapeData* record, const Keys& sent, const KtNode* node) {
  (void)node;
  const Keys base = ExistingMatrices(record);
  uint32_t e = uint32_t(base.size()), s = uint32_t(sent.size());
  if (e > 1 && s > 1 && e != s) {
    KiMsgError(
        "mismatching number of motion-keyed transformation matrices!  object has %d but is sent %d keys",
        int(e), int(s));
    // On a mismatch only the first sent key is used: 3 stored and 2 sent still give 3 keys, each
    // multiplied by sent key 0.
    s = 1;
  }
  const uint32_t r = e > s ? e : s;
  Keys out(r);
  for (uint32_t i = 0; i < r; ++i) {
    KtMatrix b, m, product;
    if (e == 0)
      KiM4Identity(b);
    else
      ToMatrix(base[e == 1 ? 0 : i].data(), b);
    ToMatrix(sent[s == 1 ? 0 : i].data(), m);
    KiM4Mult(product, b, m);
    std::memcpy(out[i].data(), product, sizeof product);
  }
  return out;
}

// Collapses keys that are equal byte for byte into one, and a lone identity into none. An empty
// result is meaningful: nkeys 0 stands for identity throughout, and needs no block.
void Simplify(Keys& keys) {
  for (size_t k = 1; k < keys.size(); ++k)
    if (std::memcmp(keys[k].data(), keys[0].data(), sizeof(float) * 16) != 0) return;
  keys.resize(keys.empty() ? 0 : 1);
  if (keys.size() == 1 && IsIdentity(keys[0].data())) keys.clear();
}

bool RepairZeroAxes(Keys& keys) {
  bool degenerate = false;
  for (auto& k : keys)
    for (int row = 0; row < 3; ++row)
      if (k[row * 4] == 0 && k[row * 4 + 1] == 0 && k[row * 4 + 2] == 0) {
        // Index row * 5 is the diagonal entry, so an all-zero row 1 gets 1e-10 at k[5]. The axis
        // stays practically flat but no longer makes the matrix singular by itself.
        k[row * 5] = 1e-10f;
        degenerate = true;
      }
  return degenerate;
}

bool FiniteNonZeroDeterminant(const float* k) {
  KtMatrix m;
  ToMatrix(k, m);
  const float det = KiM4Determinant(m);
  return det != 0 && std::isfinite(det);
}

// Replaces an unusable key by a scale of 1e-10 at the origin. The translation is lost too, but the
// matrix can still be inverted.
void PointMatrix(float* k) {
  std::memset(k, 0, sizeof(float) * 16);
  k[0] = k[5] = k[10] = 1e-10f;
  k[15] = 1;
}

// The inverse of a decomposed key: inverse stretch and transposed rotation, translation
// carried back.
void InverseFromDecomposed(const DecomposedTransform& d, KtMatrix out) {
  // With unit stretch and no translation the copy recomposes to the rotation alone, whose inverse
  // is just its transpose.
  DecomposedTransform r = d;
  std::memset(r.stretch, 0, sizeof r.stretch);
  r.stretch[0] = r.stretch[4] = r.stretch[8] = 1;
  std::memset(r.translation, 0, sizeof r.translation);
  KtMatrix rot, rot_t;
  QuatTranslationToMatrix(&r, &rot);
  KiM4Transpose(rot, rot_t);
  float s_inv[9];
  InvertSymmetric3x3(d.stretch, s_inv);
  // M3 = S R, so M3^-1 = R^T S^-1; the translation row is carried back by -T M3^-1.
  KtMatrix sm = {{s_inv[0], s_inv[1], s_inv[2], 0},
                 {s_inv[3], s_inv[4], s_inv[5], 0},
                 {s_inv[6], s_inv[7], s_inv[8], 0},
                 {0, 0, 0, 1}};
  KiM4Mult(out, rot_t, sm);
  const float* t = d.translation;
  // Reads the 3x3 part of out, so it must follow the multiplication. If that part is the identity
  // and t is (1, 2, 3), the last row becomes (-1, -2, -3).
  for (int j = 0; j < 3; ++j) out[3][j] = -(t[0] * out[0][j] + t[1] * out[1][j] + t[2] * out[2][j]);
  out[0][3] = out[1][3] = out[2][3] = 0;
  out[3][3] = 1;
}

// One key: the matrix and its inverse; false when the key is degenerate.
bool StoreSingle(float* block, std::array<float, 16>& key, bool curved) {
  bool sound = true;
  if (curved) {
    KtMatrix m;
    ToMatrix(key.data(), m);
    DecomposedTransform d;
    DecomposeMatrix(&d, &m);
    sound = SanitizeDecomposed(&d);
    QuatTranslationToMatrix(&d, &m);
    // The key is replaced by its recomposed form, so the stored matrix and the inverse built from
    // d describe the same sanitized transform.
    std::memcpy(key.data(), m, sizeof m);
    KtMatrix inv;
    InverseFromDecomposed(d, inv);
    std::memcpy(block + 16, inv, sizeof inv);
  }
  // Linear motion always comes here. Curved motion does only when the recomposed matrix has a zero
  // or non-finite determinant, and then the inverse written above is overwritten.
  if (!curved || !FiniteNonZeroDeterminant(key.data())) {
    if (!FiniteNonZeroDeterminant(key.data())) {
      PointMatrix(key.data());
      sound = false;
    }
    KtMatrix m, inv;
    ToMatrix(key.data(), m);
    if (!InvertDouble(m, inv)) KiM4Invert(m, inv);
    std::memcpy(block + 16, inv, sizeof inv);
  }
  std::memcpy(block, key.data(), sizeof(float) * 16);
  return sound;
}

// Writes keys 16 floats apart and no inverses, since those are worked out for the requested time.
// Returns false if any key had to be replaced or sanitized, but still stores them all.
bool StoreMany(float* block, Keys& keys, bool curved) {
  bool sound = true;
  for (size_t k = 0; k < keys.size(); ++k) {
    float* out = block + 16 * k;
    if (!curved) {
      if (!FiniteNonZeroDeterminant(keys[k].data())) {
        PointMatrix(keys[k].data());
        sound = false;
      }
      std::memcpy(out, keys[k].data(), sizeof(float) * 16);
      continue;
    }
    KtMatrix m;
    ToMatrix(keys[k].data(), m);
    // The decomposition is written straight into the block, so a DecomposedTransform has to fit
    // the 16 floats of a key.
    auto* d = reinterpret_cast<DecomposedTransform*>(out);
    DecomposeMatrix(d, &m);
    if (!SanitizeDecomposed(d)) sound = false;
    if (k > 0) {
      const auto* prev = reinterpret_cast<const DecomposedTransform*>(block + 16 * (k - 1));
      float dot = 0;
      for (int i = 0; i < 4; ++i) dot += prev->rotation[i] * d->rotation[i];
      // q and -q are the same rotation, but blending between opposite signs would take the long
      // way round. The previous key has already been flipped if needed, so keys must be handled in
      // order for the whole chain to agree.
      if (dot < 0)
        for (float& q : d->rotation) q = -q;
    }
  }
  return sound;
}

void BoundsOfKey(const KtMatrix m, const KtBBox& local, KtBBox* out) {
  *out = BBoxTransformOutward(m, local);
}

}  // namespace

// An index past the end gives the last key, so a caller may ask with the key count of a longer
// hierarchy.
void ShapeKeyMatrix(const KtShapeData* record, uint32_t k, KtMatrix out) {
  if (!record->matrix_keys || record->nkeys == 0) {
    KiM4Identity(out);
    return;
  }
  const float* key = record->matrix_keys + 16 * (k < record->nkeys ? k : record->nkeys - 1);
  if (record->decomposed && record->nkeys > 1)
    QuatTranslationToMatrix(AsDecomposed(key), reinterpret_cast<KtMatrix*>(out));
  else
    ToMatrix(key, out);
}

void ShapeKeysRelease(KtShapeData* record) {
  // The pointer and both fields are reset with the free, so later readers see a record without
  // keys. parent_bounds is left for the caller to recompute.
  KiFree(record->matrix_keys);
  record->matrix_keys = nullptr;
  record->nkeys = 0;
  record->decomposed = 0;
}

void ShapeTransformSetupKeys(KtShapeData* record, const KtMatrix* matrices, uint32_t count, bool compose,
                             const KtNode* node) {
  if (!matrices || count == 0) return;
  Keys keys(count);
  for (uint32_t k = 0; k < count; ++k) std::memcpy(keys[k].data(), matrices[k], sizeof(KtMatrix));
  if (compose && record->nkeys > 0) keys = Compose(record, keys, node);
  // nkeys is a uint8_t: 256 keys would wrap to 0 and read as identity. Keys past the 255th are
  // dropped.
  if (keys.size() > 255) keys.resize(255);
  Simplify(keys);
  bool degenerate = RepairZeroAxes(keys);
  const bool curved = CurvedMotion();
  float* block = nullptr;
  if (!keys.empty()) {
    // One key takes 32 floats, matrix and inverse; three keys take 48, with no inverses.
    const uint64_t floats = keys.size() == 1 ? 32 : 16 * keys.size();
    block =
        static_cast<float*>(KiMalloc_func(floats * sizeof(float), nullptr, 0, nullptr));  // logs a failure
    // Returning before the release keeps the record's old keys and bounds intact when memory runs
    // out.
    if (!block) return;
    const bool sound =
        keys.size() == 1 ? StoreSingle(block, keys[0], curved) : StoreMany(block, keys, curved);
    degenerate |= !sound;
  }
  ShapeKeysRelease(record);
  record->matrix_keys = block;
  record->nkeys = uint8_t(keys.size());
  // A single key is stored as a plain matrix even under curved motion, so the flag needs at least
  // two keys.
  record->decomposed = uint8_t(curved && keys.size() > 1);
  if (degenerate)
    KiMsgWarning("%s: shape has degenerate (non-invertible) matrix transform", node ? NodeName(node) : "");
  // Must come last, as it reads the block, nkeys and decomposed just set.
  ShapeParentBoundsFromKeys(record);
}

void ShapeTransformSetup(KtShapeData* record, const KtArray* array, bool compose, const KtNode* node) {
  if (!array || array->nelements == 0 || array->nkeys == 0 || !array->data || array->type != KI_TYPE_MATRIX)
    return;
  std::vector<KtMatrix> keys(array->nkeys);
  const auto* data = static_cast<const KtMatrix*>(array->data);
  // Elements of one key lie together, so the first matrix of key k is at k * nelements: with 2
  // elements and 3 keys, indices 0, 2 and 4.
  for (uint32_t k = 0; k < array->nkeys; ++k)
    std::memcpy(keys[k], data[uint64_t(k) * array->nelements], sizeof(KtMatrix));
  ShapeTransformSetupKeys(record, keys.data(), uint32_t(keys.size()), compose, node);
}

KtBBox BoundsThroughKeys(const KtShapeData* record, const KtBBox& local) {
  if (record->nkeys == 0 || IsEmpty(local)) return local;
  KtBBox box = kEmptyBBox;
  // Under a linear blend of matrices each point moves on a straight line between its key
  // positions, so the union of the key boxes holds the motion.
  if (!record->decomposed) {
    for (uint32_t k = 0; k < record->nkeys; ++k) {
      KtMatrix m;
      ShapeKeyMatrix(record, k, m);
      KtBBox b;
      BoundsOfKey(m, local, &b);
      box = BBoxUnion(box, b);
    }
  } else {
    // Rotation can swing points outside both key boxes, so each segment is sampled along its arc:
    // 3 keys give 2 segments and 44 boxes.
    for (uint32_t k = 1; k < record->nkeys; ++k)
      for (int j = 0; j < kArcSamples; ++j) {
        KtMatrix m;
        InterpolateDecomposedMatrix(AsDecomposed(record->matrix_keys + 16 * (k - 1)),
                                    AsDecomposed(record->matrix_keys + 16 * k), &m,
                                    j == kArcSamples - 1 ? 1.0f : float(j) * kArcStep);
        KtBBox b;
        BoundsOfKey(m, local, &b);
        box = BBoxUnion(box, b);
      }
  }
  return box;
}

void ShapeParentBoundsFromKeys(KtShapeData* record) {
  record->parent_bounds = BoundsThroughKeys(record, record->local_bounds);
}

namespace {

// The key position of a time over the node's transform time samples.
KeyInterval TransformInterval(const KtNode* node, float time, uint32_t nkeys) {
  const KtArray* samples = ShapeHead(node)->transform_time_samples;
  const bool usable = samples && samples->data && samples->type == KI_TYPE_FLOAT && samples->nelements >= 2;
  const float f =
      usable ? TimeToKeyFraction(time, samples->nelements, static_cast<const float*>(samples->data)) : 0.0f;
  return KeyIntervalAt(f, nkeys - 1);
}

// Two invertible keys can blend to a singular matrix: halfway between scales 1 and -1 on an axis
// the scale is 0. The fallback gets both matrices, so m is writable here.
void Nudge(KtMatrix m, KtMatrix inv) {
  if (!M4Invert(m, inv)) M4MakeInvertible(m, inv);
}

void InterpolateKeys(const float* a, const float* b, bool decomposed, float r, KtMatrix m, KtMatrix inv) {
  if (decomposed) {
    if (!InterpolateDecomposed(AsDecomposed(a), AsDecomposed(b), reinterpret_cast<KtMatrix*>(m),
                               reinterpret_cast<KtMatrix*>(inv), r))
      M4MakeInvertible(m, inv);
    return;
  }
  for (int i = 0; i < 16; ++i) (&m[0][0])[i] = (1 - r) * a[i] + r * b[i];
  Nudge(m, inv);
}

// Serves nodes that have no record yet, reading the matrix parameter directly and using only the
// first element of each key.
void MatrixFromParameter(const KtNode* node, KtMatrix m, KtMatrix inv, float time) {
  const KtArray* array = ShapeHead(node)->matrix;
  if (!array || !array->data || array->nelements == 0 || array->type != KI_TYPE_MATRIX) {
    KiM4Identity(m);
    KiM4Identity(inv);
    return;
  }
  const auto* data = static_cast<const KtMatrix*>(array->data);
  if (array->nkeys < 2) {
    KiM4Copy(m, data[0]);
    if (!M4Invert(m, inv)) KiM4Invert(m, inv);
    return;
  }
  const KeyInterval k = TransformInterval(node, time, array->nkeys);
  const float* a = &data[uint64_t(k.index) * array->nelements][0][0];
  const float* b = &data[uint64_t(k.index + 1) * array->nelements][0][0];
  if (!CurvedMotion()) {
    InterpolateKeys(a, b, false, k.fraction, m, inv);
    return;
  }
  DecomposedTransform da, db;
  DecomposeMatrix(&da, reinterpret_cast<const KtMatrix*>(a));
  DecomposeMatrix(&db, reinterpret_cast<const KtMatrix*>(b));
  // The same sign alignment as in StoreMany, needed because these two keys were decomposed just
  // now and not taken from a stored block.
  float dot = 0;
  for (int i = 0; i < 4; ++i) dot += da.rotation[i] * db.rotation[i];
  if (dot < 0)
    for (float& q : db.rotation) q = -q;
  InterpolateKeys(reinterpret_cast<const float*>(&da), reinterpret_cast<const float*>(&db), true, k.fraction,
                  m, inv);
}

bool IsShapeNode(const KtNode* node) {
  const KtNodeEntry* e = node->getNodeEntry();
  return e && e->type == KI_NODE_SHAPE;
}

}  // namespace

void LocalMatrixAtTime(const KtNode* node, KtMatrix m, KtMatrix inv, float time) {
  if (!node || !IsShapeNode(node)) {
    KiM4Identity(m);
    KiM4Identity(inv);
    return;
  }
  const KtShapeData* record = ShapeDataOf(node);
  if (!record) {
    MatrixFromParameter(node, m, inv, time);
    return;
  }
  // No keys means identity, one key has its inverse stored behind it, and only several keys need
  // the time.
  if (record->nkeys == 0 || !record->matrix_keys) {
    KiM4Identity(m);
    KiM4Identity(inv);
  } else if (record->nkeys == 1) {
    ToMatrix(record->matrix_keys, m);
    ToMatrix(record->matrix_keys + 16, inv);
  } else {
    const KeyInterval k = TransformInterval(node, time, record->nkeys);
    InterpolateKeys(record->matrix_keys + 16 * k.index, record->matrix_keys + 16 * (k.index + 1),
                    record->decomposed, k.fraction, m, inv);
  }
}

// Starts from the node's own matrix and climbs the proc_owner chain, appending each owner's matrix
// at the same time value.
void WorldMatrixAtTime(const KtNode* node, const KtNode* instance, KtMatrix m, KtMatrix inv, float time) {
  KiM4Identity(m);
  KiM4Identity(inv);
  if (!node) return;
  LocalMatrixAtTime(node, m, inv, time);
  const KtNodeEntry* ie = instance ? instance->getNodeEntry() : nullptr;
  const KtNode* target = ie && ie->type != KI_NODE_SHADER ? NodeInstanceSource(instance) : nullptr;
  bool met_target = false;
  for (const KtNode* p = node->proc_owner; p;) {
    const KtNode* step = p;
    // Where the chain reaches the node that the instance was made from, the instance stands in for
    // it: its matrix is used, and the climb goes on through the instance's own owner.
    if (target && p == target) {
      step = instance;
      met_target = true;
    }
    KtMatrix pm, pinv, t;
    LocalMatrixAtTime(step, pm, pinv, time);
    KiM4Mult(t, m, pm);
    KiM4Copy(m, t);
    // The inverse grows on the other side from the matrix, since the inverse of A B is B^-1 A^-1.
    KiM4Mult(t, pinv, inv);
    KiM4Copy(inv, t);
    p = step->proc_owner;
  }
  (void)met_target;
}

uint32_t ShapeDeformKeys(const KtNode* node) {
  const KtShapeMethods* methods = ShapeMethodsOf(node);
  return methods && methods->deformKeys ? methods->deformKeys(node) : 1;
}

namespace {

KtBBox BoxOf(const KtMatrix m, const KtBBox& local) { return BBoxTransformOutward(m, local); }

// A key box grown so that the linear blend towards each neighbour key holds the curved path.
KtBBox CurvedKeyBounds(const KtShapeData* rec, uint32_t key) {
  const KtBBox local = rec->local_bounds;
  KtMatrix m;
  ShapeKeyMatrix(rec, key, m);
  KtBBox result = BoxOf(m, local);
  const int neighbours[2] = {int(key) - 1, int(key) + 1};
  for (int n : neighbours) {
    // The first and last keys have just one neighbour.
    if (n < 0 || n >= int(rec->nkeys)) continue;
    ShapeKeyMatrix(rec, uint32_t(n), m);
    KtBBox b = BoxOf(m, local);
    for (int j = 0; j < kArcSamples; ++j) {
      const float f = j == kArcSamples - 1 ? 1.0f : float(j) * kArcStep;
      KtMatrix mi;
      InterpolateDecomposedMatrix(AsDecomposed(rec->matrix_keys + 16 * key),
                                  AsDecomposed(rec->matrix_keys + 16 * uint32_t(n)), &mi, f);
      const KtBBox c = BoxOf(mi, local), l = BBoxLerp(f, result, b);
      // How far the true box at this sample sticks out of the blended one, per side and never
      // inward. If the blend's min.x is 2 and the true one 1.5, lo[0] is -0.5.
      const float lo[3] = {std::fmin(0.0f, c.min.x - l.min.x), std::fmin(0.0f, c.min.y - l.min.y),
                           std::fmin(0.0f, c.min.z - l.min.z)};
      const float hi[3] = {std::fmax(0.0f, c.max.x - l.max.x), std::fmax(0.0f, c.max.y - l.max.y),
                           std::fmax(0.0f, c.max.z - l.max.z)};
      // Both ends get the same offset because (1 - f)d + f d = d: the blend then moves by the full
      // amount at this f. Growth is only outward, so samples already covered stay covered. The
      // neighbour's box b is a working copy and is discarded.
      result.min = {result.min.x + lo[0], result.min.y + lo[1], result.min.z + lo[2]};
      b.min = {b.min.x + lo[0], b.min.y + lo[1], b.min.z + lo[2]};
      result.max = {result.max.x + hi[0], result.max.y + hi[1], result.max.z + hi[2]};
      b.max = {b.max.x + hi[0], b.max.y + hi[1], b.max.z + hi[2]};
    }
  }
  return result;
}

}  // namespace

KtBBox ObjectBoundsAtKey(const KtNode* object, uint32_t key, uint32_t nkeys) {
  const KtShapeData* rec = ShapeDataOf(object);
  if (!rec) return kEmptyBBox;
  // A moving transform takes precedence, and carries the whole local_bounds rather than a box per
  // deformation key.
  if (nkeys >= 2 && rec->nkeys >= 2) {
    if (IsEmpty(rec->local_bounds)) return rec->local_bounds;
    if (!rec->decomposed) {
      KtMatrix m;
      ShapeKeyMatrix(rec, key, m);
      return BoxOf(m, rec->local_bounds);
    }
    // The clamp is needed because CurvedKeyBounds indexes the key block directly.
    return CurvedKeyBounds(rec, key < rec->nkeys ? key : rec->nkeys - 1u);
  }
  const KtShapeMethods* methods = ShapeMethodsOf(object);
  // The geometry deforms under a fixed transform: the shape gives its box for this key, and a
  // single stored matrix, the first 16 floats of the block, carries it to parent space.
  if (nkeys >= 2 && rec->nkeys < 2 && ShapeDeformKeys(object) >= 2 && methods && methods->bounds) {
    KtBBox b;
    methods->bounds(object, &b, key);
    if (rec->nkeys == 1) return BoxOf(reinterpret_cast<const float(*)[4]>(rec->matrix_keys), b);
    return b;
  }
  // Nothing varies by key here, so the stored box serves for every key.
  return rec->parent_bounds;
}

}  // namespace kivrel
