// The scene reader's character source against a bare read of the same bytes. Every variant
// counts the newlines of a million-point text (about 25 MB, in the page cache after the first
// pass): the bare loop reads the file in blocks and scans them, the stream variants take the
// same bytes one character at a time, by runs, and from a gzip file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ksf/reader.h"

namespace {

using kivrel::KsfOrigin;
using kivrel::KsfReader;

struct PointFiles {
  std::string plain;
  std::string gzip;
  size_t bytes = 0;

  PointFiles() {
    char pattern[] = "/tmp/ksf_bench_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    std::string text;
    char line[64];
    for (int i = 0; i < 1000000; ++i)
      text.append(line, size_t(std::snprintf(line, sizeof line, "%.2f -%d %de-3\n", i * 0.25, i, i % 977)));
    bytes = text.size();
    plain = dir + "/points.ksf";
    gzip = plain + ".gz";
    std::ofstream(plain, std::ios::binary) << text;
    gzFile file = gzopen(gzip.c_str(), "wb3");
    gzwrite(file, text.data(), unsigned(text.size()));
    gzclose(file);
  }
};

const PointFiles& Files() {
  static const PointFiles files;
  return files;
}

void BM_BareRead(benchmark::State& state) {
  Files();  // made before the clock starts
  std::vector<char> block(KsfReader::kBufferSize);
  for (auto _ : state) {
    const int fd = open(Files().plain.c_str(), O_RDONLY);
    size_t lines = 0;
    for (ssize_t n; (n = read(fd, block.data(), block.size())) > 0;)
      for (ssize_t i = 0; i < n; ++i) lines += block[size_t(i)] == '\n';
    close(fd);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Files().bytes));
}
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond);

void BM_StreamGet(benchmark::State& state) {
  Files();
  for (auto _ : state) {
    auto reader = KsfReader::Open(Files().plain.c_str(), KsfOrigin::kHost);
    size_t lines = 0;
    for (int c; (c = reader->get()) != KsfReader::kEnd;) lines += c == '\n';
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Files().bytes));
}
BENCHMARK(BM_StreamGet)->Unit(benchmark::kMillisecond);

// Numbers by runs, the separators one at a time: the tokenizer's pattern for arrays.
void BM_StreamRuns(benchmark::State& state) {
  Files();
  std::string number;
  auto is_number = [](int c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-'; };
  for (auto _ : state) {
    auto reader = KsfReader::Open(Files().plain.c_str(), KsfOrigin::kHost);
    size_t numbers = 0;
    for (int c; (c = reader->peek()) != KsfReader::kEnd;) {
      if (is_number(c)) {
        number.clear();
        reader->takeWhile(is_number, &number);
        ++numbers;
      } else {
        reader->get();
      }
    }
    benchmark::DoNotOptimize(numbers);
    benchmark::DoNotOptimize(reader->line());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Files().bytes));
}
BENCHMARK(BM_StreamRuns)->Unit(benchmark::kMillisecond);

void BM_StreamGzipGet(benchmark::State& state) {
  Files();
  for (auto _ : state) {
    auto reader = KsfReader::Open(Files().gzip.c_str(), KsfOrigin::kHost);
    size_t lines = 0;
    for (int c; (c = reader->get()) != KsfReader::kEnd;) lines += c == '\n';
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * Files().bytes));
}
BENCHMARK(BM_StreamGzipGet)->Unit(benchmark::kMillisecond);

}  // namespace
