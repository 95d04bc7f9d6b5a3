// The matrix suite: copies, the in-place transpose, the refusal and repair of singular
// matrices, and M times its inverse along the interpolation of two decomposed transforms.
#include <bit>
#include <cstring>

#include "ki/math.h"
#include "math/matrix.h"
#include "math/transform.h"
#include "selftest/suites.h"

using namespace kivrel;

static void MatrixTestCopy() {
  KtMatrix a;
  KiM4Copy(a, KI_M4_IDENTITY);
  KI_ASSERT_FLT_EQUALS(1.0f, a[0][0], 0);
  KI_ASSERT_FLT_EQUALS(1.0f, a[1][1], 0);
  KI_ASSERT_FLT_EQUALS(1.0f, a[2][2], 0);
  KI_ASSERT_FLT_EQUALS(1.0f, a[3][3], 0);
  KiM4Copy(a, KI_M4_ZERO);
  KI_ASSERT_FLT_EQUALS(0.0f, a[0][0], 0);
  KI_ASSERT_FLT_EQUALS(0.0f, a[1][1], 0);
  KI_ASSERT_FLT_EQUALS(0.0f, a[2][2], 0);
  KI_ASSERT_FLT_EQUALS(0.0f, a[3][3], 0);
}

static void MatrixTestTranspose() {
  KtMatrix tr = {{1, 5, 9, 2}, {2, 6, 8, 3}, {3, 7, 7, 4}, {4, 8, 6, 5}};
  const KtMatrix ref = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 8, 7, 6}, {2, 3, 4, 5}};
  KiM4Transpose(tr, tr);
  KI_ASSERT_TRUE(memcmp(tr, ref, sizeof(KtMatrix)) == 0);
}

// Each has a determinant of exactly 0, in M2 and M3 from entries of magnitude 1e-10.
static void MatrixTestDegenerate() {
  const float a = std::bit_cast<float>(0xAEDBE6FFu);  // -1e-10
  const float b = std::bit_cast<float>(0xAF5BE6FFu);  // -2e-10
  KtMatrix M1 = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  KtMatrix M2 = {{a, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};
  KtMatrix M3 = {{a, 0, 0, 0}, {0, b, b, 0}, {0, b, b, 0}, {0, 0, 0, 1}};
  KtMatrix M4 = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}};
  KtMatrix Minv;
  KI_ASSERT_FALSE(M4Invert(M1, Minv));
  KI_ASSERT_TRUE(M4MakeInvertible(M1, Minv));
  KI_ASSERT_FALSE(M4Invert(M2, Minv));
  KI_ASSERT_TRUE(M4MakeInvertible(M2, Minv));
  KI_ASSERT_FALSE(M4Invert(M3, Minv));
  KI_ASSERT_TRUE(M4MakeInvertible(M3, Minv));
  KI_ASSERT_FALSE(M4Invert(M4, Minv));
  KI_ASSERT_TRUE(M4MakeInvertible(M4, Minv));
}

static void TransformInterpolateTest() {
  const KtMatrix A = {{-0.293983728f, 0.740823328f, 0.603948772f, 0},
                      {-0.122566819f, 0.597435176f, -0.792495072f, 0},
                      {-0.94791913f, -0.307004899f, -0.0848357901f, 0},
                      {32.4177322f, 4.49134684f, 10.8829842f, 1}};
  const KtMatrix B = {{-0.768176734f, 0.00971408095f, 0.640164137f, 0},
                      {-0.49628222f, -0.640735567f, -0.585800231f, 0},
                      {0.404485404f, -0.767700195f, 0.497019053f, 0},
                      {550.760071f, 20.7909641f, -893.151245f, 1}};
  const float tolerance = std::bit_cast<float>(0x350637BDu);  // 5e-7
  DecomposedTransform DA, DB;
  DecomposeMatrix(&DA, &A);
  DecomposeMatrix(&DB, &B);
  // Ten passes under single-precision accumulation; t = 1 itself is never reached.
  for (float t = 0; 1.0 >= t; t += 0.1f) {
    KtMatrix M, Minv, I;
    InterpolateDecomposed(&DA, &DB, &M, &Minv, t);
    // I = M * Minv row by row, each row a sum of whole rows of Minv scaled by M's entries.
    for (int r = 0; r < 4; ++r)
      for (int j = 0; j < 4; ++j)
        I[r][j] = (((0.0f + M[r][0] * Minv[0][j]) + M[r][1] * Minv[1][j]) + M[r][2] * Minv[2][j]) +
                  M[r][3] * Minv[3][j];
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        if (i == j)
          KI_ASSERT_FLT_EQUALS(1, I[i][j], tolerance);
        else
          KI_ASSERT_FLT_EQUALS(0, I[i][j], tolerance);
      }
  }
}

namespace kivrel::selftest {

void AddMatrixTests(TestSuite* suite) {
  suite->setup = DefaultSetUp;
  suite->teardown = DefaultTearDown;
  AddTest(suite, MatrixTestCopy);
  AddTest(suite, MatrixTestTranspose);
  AddTest(suite, MatrixTestDegenerate);
  AddTest(suite, TransformInterpolateTest);
}

}  // namespace kivrel::selftest
