// What the writer writes, the reader reads back: the same scene, the same text on a second
// round, bit-equal floats, in text and base85, plain and gzip, whatever the host's locale;
// and a million points arrive whole from every kind of input.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <clocale>
#include <cstring>
#include <functional>
#include <vector>

#include "core/decimal_comma.h"
#include "ksf/every_kind_scene.h"

namespace kivrel::testing {
namespace {

class RoundTripTest : public KsfSceneTest {
 protected:
  // Writes the universe and returns the text written, header lines left out.
  std::string Write(const std::string& name, bool binary) {
    const std::string path = dir_.path(name);
    EXPECT_EQ(KiKSFWrite(path.c_str(), KI_NODE_ALL, false, binary), 0) << name;
    return WithoutHeader(ReadText(path));
  }

  // Loads the every-kind scene, writes it, loads that in a new session and writes it again.
  void RoundTrip(const std::string& suffix, bool binary) {
    SCOPED_TRACE(suffix + (binary ? " binary" : " text"));
    NewSession();
    ASSERT_EQ(Load(WriteEveryKind()), 0);
    const std::string first = Write("first" + suffix, binary);
    NewSession();
    ASSERT_EQ(Load(dir_.path("first" + suffix)), 0);
    EXPECT_EQ(Problems(), "");
    const std::string second = Write("second" + suffix, binary);
    EXPECT_EQ(first, second);
    ExpectEveryKind();
    ExpectOverrideApplies();
  }
};

TEST_F(RoundTripTest, SecondRoundWritesTheSameText) {
  for (const char* suffix : {".ksf", ".ksf.gz"})
    for (bool binary : {false, true}) RoundTrip(suffix, binary);
}

// A decimal-comma host locale for the length of a scope.
class DecimalCommaScope {
 public:
  DecimalCommaScope() : set_(SetDecimalCommaLocale(LC_ALL)) {}
  ~DecimalCommaScope() { std::setlocale(LC_ALL, "C"); }
  bool set() const { return set_; }

 private:
  bool set_;
};

TEST_F(RoundTripTest, DecimalCommaLocaleChangesNothing) {
  DecimalCommaScope comma;
  if (!comma.set()) GTEST_SKIP() << kNoDecimalCommaLocale;
  for (bool binary : {false, true}) RoundTrip(".ksf", binary);
}

// Finite floats of every magnitude from 1e-8 to 1e8 and both signs, from a fixed sequence.
std::vector<float> MillionPoints() {
  std::vector<float> values(3000000);
  uint32_t state = 12345;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    const uint32_t exponent = 100 + (state >> 8) % 54;
    const uint32_t bits = (state & 0x80000000u) | (exponent << 23) | ((state * 2654435761u) >> 9);
    std::memcpy(&v, &bits, sizeof v);
  }
  return values;
}

// The points as the shortest text that reads back to each float, several to a line.
std::string PointsScene(const std::vector<float>& values) {
  std::string text = "values_slots\n{\n name big\n a 1000000 1 POINT\n";
  text.reserve(values.size() * 16);
  char number[32];
  for (size_t i = 0; i < values.size(); ++i) {
    text.append(number, std::to_chars(number, number + sizeof number, values[i]).ptr);
    text += (i % 6 == 5) ? '\n' : ' ';
  }
  return text + "\n}\n";
}

// Loads the file with standard input read from it, as a host that pipes a scene in.
int LoadFromStandardInput(const std::string& path) {
  const int saved = dup(0);
  const int file = open(path.c_str(), O_RDONLY);
  if (saved < 0 || file < 0) return -2;
  dup2(file, 0);
  close(file);
  const int result = KiKSFLoad("-", KI_NODE_ALL);
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
  return result;
}

TEST_F(RoundTripTest, MillionPointsArriveWholeFromEveryInput) {
  const std::vector<float> values = MillionPoints();
  const std::string text = PointsScene(values);
  const std::string plain = dir_.write("points.ksf", text);
  const std::string crlf = dir_.write("crlf.ksf", WithCrlf(text));
  const std::string gzip = dir_.writeGzip("points.ksf.gz", text);
  const std::string pipe = "|cat " + plain;
  const struct {
    const char* input;
    std::function<int()> load;
  } kInputs[] = {
      {"plain", [&] { return Load(plain); }},
      {"crlf", [&] { return Load(crlf); }},
      {"gzip", [&] { return Load(gzip); }},
      {"standard input", [&] { return LoadFromStandardInput(plain); }},
      {"pipe", [&] { return Load(pipe); }},
  };
  for (const auto& c : kInputs) {
    Forget();
    ASSERT_EQ(c.load(), 0) << c.input;
    EXPECT_EQ(Problems(), "") << c.input;
    KtNode* big = KiNodeLookUpByName("big");
    ASSERT_NE(big, nullptr) << c.input;
    const KtArray* a = ExpectArray(big, "a", 1000000, 1, KI_TYPE_POINT);
    ASSERT_NE(a, nullptr) << c.input;
    EXPECT_EQ(std::memcmp(a->data, values.data(), values.size() * sizeof(float)), 0) << c.input;
    KiNodeDestroy(big);
  }
}

}  // namespace
}  // namespace kivrel::testing
