// Scene files written into a slow pipe while a host's timer interrupts the writing thread: the
// stream arrives whole, plain or compressed, as a regular file receives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/signal_ticker.h"
#include "ki.h"
#include "ksf/ksf_files.h"
#include "scene/param_values_fixture.h"

namespace kivrel::testing {
namespace {

class InterruptedWriteTest : public ValuesTest {
 protected:
  // A scene of some megabytes: many small nodes and one long array.
  void MakeScene() {
    for (int i = 0; i < 2000; ++i)
      KiNodeSetStr(Make("values_slots"), "name", ("n" + std::to_string(i)).c_str());
    KtNode* big = Make("values_slots");
    KiNodeSetStr(big, "name", "big");
    ASSERT_TRUE(KiNodeDeclare(big, "values", "constant ARRAY FLOAT"));
    std::vector<float> values(400000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.37f;
    KiNodeSetArray(big, "values", KiArrayConvert(uint32_t(values.size()), 1, KI_TYPE_FLOAT, values.data()));
  }
  static int Write(const std::string& path) { return KiKSFWrite(path.c_str(), KI_NODE_SHADER, true, false); }

  // The bytes that a writer interrupted at 3 kHz sends through a FIFO of that name.
  std::string WriteThroughFifo(const std::string& name, int* result) {
    const std::string fifo = dir_.path(name);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes;
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      bytes = ReadSlowly(fd);
      ::close(fd);
    });
    {
      SignalTicker ticker(pthread_self(), 3000);
      *result = Write(fifo);
      EXPECT_GT(SignalTicker::count(), 10) << "the write was too quick to be interrupted";
    }
    // A write that never opened the FIFO would leave the reader waiting for a writer.
    const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) ::close(unblock);
    reader.join();
    return bytes;
  }

  ScratchDir dir_;
};

TEST_F(InterruptedWriteTest, ASlowPipeReceivesTheWholeScenePlainOrCompressed) {
  MakeScene();
  ASSERT_EQ(Write(dir_.path("whole.ksf")), 0);
  const std::string whole = WithoutHeader(ReadText(dir_.path("whole.ksf")));
  ASSERT_GT(whole.size(), 3u << 20);

  int result = -1;
  const std::string plain = WriteThroughFifo("plain.ksf", &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(WithoutHeader(plain) == whole) << "received " << plain.size() << " of about " << whole.size();

  const std::string gzip = WriteThroughFifo("compressed.ksf.gz", &result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(WithoutHeader(ReadText(dir_.write("received.ksf.gz", gzip))) == whole)
      << "received " << gzip.size() << " compressed bytes";
}

}  // namespace
}  // namespace kivrel::testing
