// Arrays of a million points as scene text: the float list path against a bare std::from_chars
// loop over the same bytes (the aim: within 3 times), and the whole array value as text
// against the same array in base85 (the aim: base85 at least 3 times faster). The counter
// "points" is per second.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "ki.h"
#include "ksf/parser.h"
#include "ksf/reader.h"
#include "scene/base_codecs.h"
#include "scene/universe.h"

namespace {

using kivrel::KsfContext;
using kivrel::KsfReader;

constexpr int kPoints = 1000000;

std::vector<float> PointValues() {
  std::vector<float> values(size_t(kPoints) * 3);
  uint32_t state = 12345;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = float(int32_t(state >> 8) - (1 << 23)) / 4096.0f;
  }
  return values;
}

// The values as the writer gives them: nine significant digits, lines wrapped near 80 columns.
std::string TextOf(const std::vector<float>& values) {
  std::string text;
  size_t column = 0;
  char number[32];
  for (float v : values) {
    const size_t n =
        size_t(std::to_chars(number, number + sizeof number, v, std::chars_format::general, 9).ptr - number);
    if (column >= 80) {
      text += "\n  ";
      column = 0;
    }
    text.append(number, n);
    text += ' ';
    column += n + 1;
  }
  return text;
}

std::string Base85Of(const std::vector<float>& values) {
  std::string text;
  kivrel::Base85Encoder encoder(values.data(), values.size() * sizeof(float));
  while (const char* chunk = encoder.nextChunk()) text += chunk;
  return text;
}

struct Texts {
  std::vector<float> values = PointValues();
  std::string numbers = TextOf(values);
  std::string text_array = "1000000 1 POINT\n  " + numbers + "\n";
  std::string base85_array = "1000000 1 b85POINT\n" + Base85Of(values) + "\n";
};

const Texts& TheTexts() {
  static const Texts texts;
  return texts;
}

void BM_BareFromChars(benchmark::State& state) {
  const std::string& text = TheTexts().numbers;
  std::vector<float> out(size_t(kPoints) * 3);
  for (auto _ : state) {
    const char* p = text.data();
    const char* const end = p + text.size();
    size_t n = 0;
    while (p != end) {
      while (p != end && (*p == ' ' || *p == '\n')) ++p;
      if (p == end) break;
      double d;
      p = std::from_chars(p, end, d).ptr;
      out[n++] = float(d);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["points"] =
      benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareFromChars)->Unit(benchmark::kMillisecond);

void BM_ReadFloats(benchmark::State& state) {
  const std::string& text = TheTexts().numbers;
  std::vector<float> out(size_t(kPoints) * 3);
  for (auto _ : state) {
    KsfReader reader(text);
    KsfContext context;
    context.reader = &reader;
    benchmark::DoNotOptimize(kivrel::KsfReadFloats(context, out.data(), out.size()));
  }
  state.counters["points"] =
      benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadFloats)->Unit(benchmark::kMillisecond);

// A whole array value through the parser, as a node block hands it over.
void ParseArrayValue(benchmark::State& state, const std::string& text) {
  KiBegin();
  KtNode* node = kivrel::TheUniverse()->options;
  const KtString parameter("points");
  for (auto _ : state) {
    KsfReader reader(text);
    KsfContext context;
    context.universe = kivrel::TheUniverse();
    context.reader = &reader;
    KtArray* array = kivrel::KsfParseArray(context, parameter, node, KI_TYPE_NONE);
    if (!array || array->nelements != uint32_t(kPoints)) state.SkipWithError("the array did not read whole");
    KiArrayDestroy(array);
  }
  KiEnd();
  state.counters["points"] =
      benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TextArray(benchmark::State& state) { ParseArrayValue(state, TheTexts().text_array); }
BENCHMARK(BM_TextArray)->Unit(benchmark::kMillisecond);

void BM_Base85Array(benchmark::State& state) { ParseArrayValue(state, TheTexts().base85_array); }
BENCHMARK(BM_Base85Array)->Unit(benchmark::kMillisecond);

}  // namespace
