/*
 * Checks how user parameters declared on a node are read back at a shading point: by storage
 * class, by type, with derivatives, and through enclosing nodes. The fixture points the shader
 * globals at one object and gives the hit a context of vertex terms; the tests then declare
 * parameters on that object and query them through those globals. Reads depend on whatever context
 * and parents the globals hold at that moment, so a test that swaps them affects its later reads.
 */
#include "trace/user_data.h"

#include <string>

#include "scene/user_params.h"
#include "trace/hit_data.h"
#include "trace/shading_fixture.h"

namespace kivrel::testing {
namespace {

// A shading point on an object whose hit primitive is 1, carried by vertices 0, 1 and 2 with
// weights 0.2, 0.3 and 0.5 (face-vertex positions 2, 1, 0).
class UserDataTest : public ShadingTest {
 protected:
  // The object is new for every test, so declarations do not carry over. It is set both in the
  // globals and in the hit reference.
  void SetUp() override {
    ShadingTest::SetUp();
    object_ = KiNode("list_aggregate");
    sg_ = Context();
    sg_->object = object_;
    sg_->hit_data->hit_ref.node = object_;
    Terms(3);
  }
  // Replaces the hit's context with one of n terms, n being at most 4, the size of the weight
  // table. Term 3 has weight 0, so it changes the term count without adding to an interpolated
  // sum.
  void Terms(uint16_t n) {
    UserDataContext* c = MakeUserDataContext(Record().sample_pool, n, 1);
    const float weights[] = {0.2f, 0.3f, 0.5f, 0};
    // The clamp keeps the position at 0 for i = 3, where 2 - 3 would wrap around as an unsigned
    // number.
    for (uint16_t i = 0; i < n; ++i) c->terms[i] = {i, uint32_t(2 - std::min<int>(i, 2)), weights[i]};
    sg_->hit_data->user_data_context = c;
    // Set for every n, so a refused derivative comes from the number of terms and not from absent
    // weights.
    sg_->hit_data->bary_dx = {1, 0, -1};
    sg_->hit_data->bary_dy = {0, 2, 0};
  }

  KtNode* object_ = nullptr;
};

TEST_F(UserDataTest, ConstantsAndUniformsReadTheirValue) {
  ASSERT_TRUE(KiNodeDeclare(object_, "k", "constant FLOAT"));
  KiNodeSetFlt(object_, "k", 3.5f);
  ASSERT_TRUE(KiNodeDeclare(object_, "face", "uniform RGB"));
  // One value per primitive: primitive 1 reads the second colour, hence the green of 5 below.
  KiNodeSetArray(object_, "face", KiArray(2, 1, KI_TYPE_RGB, KtRGB{1, 2, 3}, KtRGB{4, 5, 6}));
  float f = 0;
  EXPECT_TRUE(KiUserGetFltFunc("k", sg_, &f));
  EXPECT_EQ(f, 3.5f);
  int i = 0;
  // Clears the captured log so that the count below covers the mismatched read alone.
  Forget();
  EXPECT_FALSE(KiUserGetIntFunc("k", sg_, &i));  // another type: false, silently
  EXPECT_EQ(LineCount(), 0u);
  KtRGB c{};
  EXPECT_TRUE(KiUserGetRGBFunc("face", sg_, &c));
  EXPECT_EQ(c.g, 5);
  // Starting at 1 shows that the call itself writes the zero.
  float dx = 1, dy = 1;
  EXPECT_TRUE(KiUserGetDxyDerivativesFltFunc("k", sg_, &dx, &dy));
  EXPECT_EQ(dx, 0);
  sg_->hit_data->user_data_context = nullptr;
  EXPECT_FALSE(KiUserGetRGBFunc("face", sg_, &c));  // no primitive to read
  EXPECT_TRUE(KiUserGetFltFunc("k", sg_, &f));
}

TEST_F(UserDataTest, VaryingValuesInterpolateOverTheVertices) {
  ASSERT_TRUE(KiNodeDeclare(object_, "v", "varying FLOAT"));
  KiNodeSetArray(object_, "v", KiArray(3, 1, KI_TYPE_FLOAT, 0.0, 1.0, 2.0));
  float f = 0;
  EXPECT_TRUE(KiUserGetFltFunc("v", sg_, &f));
  // 0.2 * 0 + 0.3 * 1 + 0.5 * 2 = 1.3.
  EXPECT_NEAR(f, 1.3f, 1e-6);
  ASSERT_TRUE(KiNodeDeclare(object_, "b", "varying BOOL"));
  KiNodeSetArray(object_, "b", KiArray(3, 1, KI_TYPE_BOOLEAN, true, false, true));
  bool b = false;
  EXPECT_FALSE(KiUserGetBoolFunc("b", sg_, &b));
  EXPECT_EQ(Warnings("attempting to interpolate a strange value type"), 1);
}

// The derivative weights exist for the three corners of a triangle only, for indexed values as
// for varying ones: a point has no change, anything else has no answer.
TEST_F(UserDataTest, DerivativesUseTheCornerWeightsOfATriangle) {
  ASSERT_TRUE(KiNodeDeclare(object_, "v", "varying FLOAT"));
  // The fourth value serves vertex 3, which is used only in the four-term cases.
  KiNodeSetArray(object_, "v", KiArray(4, 1, KI_TYPE_FLOAT, 1.0, 2.0, 4.0, 8.0));
  ASSERT_TRUE(KiNodeDeclare(object_, "x", "indexed FLOAT"));
  KiNodeSetArray(object_, "x", KiArray(3, 1, KI_TYPE_FLOAT, 1.0, 2.0, 4.0));
  // The companion array is indexed by face-vertex position: positions 2, 1, 0 give indices 2, 1,
  // 0, and so values 4, 2, 1.
  KiNodeSetArray(object_, "xidxs", KiArray(4, 1, KI_TYPE_UINT, 0u, 1u, 2u, 0u));
  const struct {
    const char* name;
    uint16_t terms;
    bool ok;
    float dx, dy;
  } kCases[] = {
      {"v", 3, true, 1 - 4, 2 * 2},  // weights (1, 0, -1) and (0, 2, 0) over 1, 2, 4
      {"x", 3, true, 4 - 1, 2 * 2},  // corners read values 4, 2, 1 through the index array
      {"v", 1, true, 0, 0},         {"x", 1, true, 0, 0}, {"v", 4, false, 0, 0}, {"x", 4, false, 0, 0},
  };
  for (const auto& c : kCases) {
    Terms(c.terms);
    float dx = 9, dy = 9;
    EXPECT_EQ(KiUserGetDxyDerivativesFltFunc(c.name, sg_, &dx, &dy), c.ok) << c.name << " " << c.terms;
    if (!c.ok) continue;
    EXPECT_NEAR(dx, c.dx, 1e-6) << c.name << " " << c.terms;
    EXPECT_NEAR(dy, c.dy, 1e-6) << c.name << " " << c.terms;
  }
  float f = 0;
  // The last case left four terms in place, so the triangle is restored before interpolating.
  Terms(3);
  EXPECT_TRUE(KiUserGetFltFunc("x", sg_, &f));
  EXPECT_NEAR(f, 0.2f * 4 + 0.3f * 2 + 0.5f * 1, 1e-6);
}

TEST_F(UserDataTest, AMissingCompanionIsReportedOnce) {
  ASSERT_TRUE(KiNodeDeclare(object_, "col", "indexed FLOAT"));
  KiNodeSetArray(object_, "col", KiArray(1, 1, KI_TYPE_FLOAT, 1.0));
  const KtUserParamEntry* r = KiNodeLookUpUserParameter(object_, "col");
  // The entry's index leads to the companion, so this disables 'colidxs' while 'col' can still be
  // found.
  NodeDisableUserParam(object_, uint32_t(r->index));
  float f = 0;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(KiUserGetFltFunc("col", sg_, &f));
  EXPECT_EQ(Warnings("indexed parameter 'col' companion parameter 'colidxs' is missing or disabled!"), 1);
}

TEST_F(UserDataTest, EnclosingNodesHandDownConstantsOnly) {
  KtNode* outer = KiNode("list_aggregate");
  KtNode* inner = KiNode("list_aggregate");
  // Ordered from the outermost node to the innermost; depth must equal the number of entries.
  KtNode* parents[] = {outer, inner};
  sg_->hit_data->hit_ref.parents = parents;
  sg_->hit_data->hit_ref.depth = 2;
  ASSERT_TRUE(KiNodeDeclare(outer, "k", "constant INT"));
  KiNodeSetInt(outer, "k", 1);
  ASSERT_TRUE(KiNodeDeclare(inner, "k", "constant INT"));
  KiNodeSetInt(inner, "k", 2);
  ASSERT_TRUE(KiNodeDeclare(outer, "u", "uniform INT"));
  int k = 0;
  EXPECT_TRUE(KiUserGetIntFunc("k", sg_, &k));
  EXPECT_EQ(k, 2);  // the innermost wins
  EXPECT_EQ(KiUserGetParameterFunc("u", sg_), nullptr);
  EXPECT_EQ(Warnings("attempting to query non-constant user-def parameter from procedural parent"), 1);
  sg_->shader = inner;  // what the shader itself holds is never its own user data
  // Null although outer also holds a "k": the search does not pass over the shader's own node to a
  // farther one.
  EXPECT_EQ(KiUserGetParameterFunc("k", sg_), nullptr);
  sg_->shader = nullptr;
  // The object's own value, 3, comes before the 2 of its nearest parent.
  ASSERT_TRUE(KiNodeDeclare(object_, "k", "constant INT"));
  KiNodeSetInt(object_, "k", 3);
  EXPECT_TRUE(KiUserGetIntFunc("k", sg_, &k));
  EXPECT_EQ(k, 3);
  EXPECT_EQ(KiUserGetParameterFunc("k", nullptr), nullptr);
}

}  // namespace
}  // namespace kivrel::testing
