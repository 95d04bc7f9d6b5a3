// Whole renders into the five file drivers when the world misbehaves: a disk that fills, a path
// that is not a file, a render that stops. A good file that was there before is never lost, the
// render's result says what happened, and the host lives on.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "core/stderr_capture.h"
#include "drivers/output_file.h"
#include "scene/log_capture.h"

namespace kivrel::testing {
namespace {

namespace fs = std::filesystem;

struct FileDriver {
  const char* type;
  const char* file;     // the driver's "filename" within the test's folder
  const char* written;  // the name it writes
};

const FileDriver kDrivers[] = {
    {"driver_exr", "beauty.exr", "beauty.exr"},  {"driver_deepexr", "deep.exr", "deep.exr"},
    {"driver_tiff", "beauty.tif", "beauty.tif"}, {"driver_png", "beauty", "beauty.png"},
    {"driver_jpeg", "beauty.jpg", "beauty.jpg"},
};

// Every driver, with each kind of temporary.
std::vector<std::pair<FileDriver, bool>> DriversByTemporary() {
  std::vector<std::pair<FileDriver, bool>> cases;
  for (const bool named : {false, true})
    for (const FileDriver& d : kDrivers) cases.emplace_back(d, named);
  return cases;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OutputFilesTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    dir_ = fs::temp_directory_path() / ("ki_output_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    SetOutputWriteBudget(-1);
    UseNamedTemporaries(false);
    LoggedTest::TearDown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A session of its own for each case, its messages caught as the fixture's.
  void Restart() {
    LoggedTest::TearDown();
    LoggedTest::SetUp();
  }

  // A flat grey plane seen by a camera, 40 x 24 pixels in buckets of 16, into one driver whose
  // file is `path`, and into a display driver that can stop the render part way.
  void Scene(const FileDriver& d, const std::string& path) {
    KtNode* options = KiUniverseGetOptions();
    KiNodeSetInt(options, "xres", 40);
    KiNodeSetInt(options, "yres", 24);
    KiNodeSetInt(options, "bucket_size", 16);
    KiNodeSetInt(options, "threads", 2);
    KiNodeSetBool(options, "abort_on_error", false);
    KtNode* camera = KiNode("persp_camera");
    KiNodeSetStr(camera, "name", "cam");
    KiNodeSetPnt(camera, "position", 0, 0, 5);
    KiNodeSetPtr(options, "camera", camera);
    KtNode* filter = KiNode("box_filter");
    KiNodeSetStr(filter, "name", "box");
    shader_ = KiNode("flat");
    KtNode* plane = KiNode("plane");
    KiNodeSetVec(plane, "normal", 0, 0, 1);
    KiNodeSetPtr(plane, "shader", shader_);
    KtNode* file = KiNode(d.type);
    KiNodeSetStr(file, "name", "file");
    KiNodeSetStr(file, "filename", path.c_str());
    KtNode* display = KiNode("driver_display");
    KiNodeSetStr(display, "name", "display");
    KiNodeSetPtr(display, "callback", reinterpret_cast<void*>(&StopAtBucket));
    KiNodeSetPtr(display, "callback_data", &stop_);
    KtArray* outputs = KiArrayAllocate(2, 1, KI_TYPE_STRING);
    KiArraySetStr(outputs, 0, "RGBA RGBA box file");
    KiArraySetStr(outputs, 1, "RGBA RGBA box display");
    KiNodeSetArray(options, "outputs", outputs);
  }

  int RenderGrey(float grey) {
    KiNodeSetRGB(shader_, "color", grey, grey, grey);
    stop_.seen = 0;
    Forget();
    return KiRender(KI_RENDER_MODE_IMAGE);
  }

  // Whether one message of the severity holds every part.
  static bool LoggedWith(int severity, std::initializer_list<std::string> parts) {
    for (const LoggedLine& line : CapturedLines()) {
      bool all = line.severity == severity;
      for (const std::string& p : parts) all = all && line.text.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // No temporary was left behind in the folder.
  void ExpectNoStrays(const fs::path& dir) const {
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
  }

  // Interrupts the render when the display has received `at` buckets (never at 0).
  struct Stop {
    int at = 0, seen = 0;
  };
  static void StopAtBucket(int, int, int, int, void* buffer, void* data) {
    if (!buffer) return;
    KiFree(buffer);
    auto* stop = static_cast<Stop*>(data);
    if (++stop->seen == stop->at) KiRenderInterrupt();
  }

  fs::path dir_;
  KtNode* shader_ = nullptr;
  Stop stop_;
};

// A good file, then a render whose writes fail part way as on a full disk: the render reports
// it, the message names the file and the reason, the old file is as it was, and no temporary is
// left. The host goes on (the JPEG writer would end it on a failed write), and once there is
// room again the file is replaced, keeping the permissions the user gave it. Both with a
// temporary that has no name until the commit and with a named one.
TEST_F(OutputFilesTest, EveryDriverKeepsItsOldFileWhenTheDiskFills) {
  for (const auto& [d, named] : DriversByTemporary()) {
    SCOPED_TRACE(std::string(d.type) + (named ? ", named temporary" : ""));
    Restart();
    UseNamedTemporaries(named);
    const fs::path written = dir_ / d.written;
    Scene(d, (dir_ / d.file).string());
    ASSERT_EQ(RenderGrey(0.5f), KI_SUCCESS);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_INFO, {"wrote \"" + written.string() + "\""}));
    EXPECT_EQ(std::string(d.file) != d.written,
              LoggedWith(KI_SEVERITY_INFO, {"has no extension, writing \"" + written.string() + "\""}));
    const std::string good = Bytes(written);
    ASSERT_GT(good.size(), 100u);
    fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

    SetOutputWriteBudget(100);
    EXPECT_EQ(RenderGrey(0.25f), KI_RENDER_OUTPUT_FAILED);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"\"" + written.string() + "\"", "No space left on device"}));
    EXPECT_TRUE(Bytes(written) == good) << "the old file changed";
    ExpectNoStrays(dir_);

    SetOutputWriteBudget(-1);
    EXPECT_EQ(RenderGrey(0.25f), KI_SUCCESS);
    EXPECT_FALSE(Bytes(written) == good) << "the new image was not written";
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
}

// With abort on error (the default), the failed write stops the render, and the result still
// names the output as the cause.
TEST_F(OutputFilesTest, AFailedWriteAbortsWhenErrorsAbort) {
  Scene(kDrivers[0], (dir_ / "beauty.exr").string());
  KiNodeSetBool(KiUniverseGetOptions(), "abort_on_error", true);
  SetOutputWriteBudget(0);
  EXPECT_EQ(RenderGrey(0.5f), KI_RENDER_OUTPUT_FAILED);
  EXPECT_FALSE(fs::exists(dir_ / "beauty.exr"));
  ExpectNoStrays(dir_);
}

// An image that no memory can hold fails the render as memory that runs out does, not its
// output: one error says so, and no writer was opened to complain beside the log.
TEST_F(OutputFilesTest, AnImageBeyondMemoryFailsTheRenderWithOneError) {
  for (const FileDriver& d : kDrivers) {
    if (std::string(d.type) == "driver_exr" || std::string(d.type) == "driver_deepexr") continue;  // tiled
    SCOPED_TRACE(d.type);
    Restart();
    Scene(d, (dir_ / d.file).string());
    KtNode* options = KiUniverseGetOptions();
    for (const char* bound : {"region_max_x", "region_max_y"}) KiNodeSetInt(options, bound, 9999999);
    StderrCapture stderr_text;
    EXPECT_EQ(RenderGrey(0.5f), KI_ERROR);
    EXPECT_EQ(stderr_text.text(), "");
    int errors = 0;
    for (const LoggedLine& line : CapturedLines()) errors += line.severity == KI_SEVERITY_ERROR;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"can't allocate"}));
    EXPECT_FALSE(fs::exists(dir_ / d.written));
    ExpectNoStrays(dir_);
  }
}

// A file system of 256 KiB of its own, where the test may mount one.
struct SmallFileSystem {
  explicit SmallFileSystem(const fs::path& at) : path(at) {
    fs::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount(path.c_str());
  }
  // Takes every block that is left.
  void fill() const {
    std::ofstream filler(path / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  }
  fs::path path;
  bool mounted = false;
};

// The same on a file system that is really full, where the test may mount a small one.
TEST_F(OutputFilesTest, EveryDriverKeepsItsOldFileOnAFullFileSystem) {
  const SmallFileSystem small(dir_ / "small");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path& mnt = small.path;
  std::vector<std::string> good;
  for (const FileDriver& d : kDrivers) {
    Restart();
    Scene(d, (mnt / d.file).string());
    ASSERT_EQ(RenderGrey(0.5f), KI_SUCCESS) << d.type;
    good.push_back(Bytes(mnt / d.written));
  }
  small.fill();
  for (size_t i = 0; i < std::size(kDrivers); ++i) {
    const FileDriver& d = kDrivers[i];
    SCOPED_TRACE(d.type);
    Restart();
    Scene(d, (mnt / d.file).string());
    EXPECT_EQ(RenderGrey(0.25f), KI_RENDER_OUTPUT_FAILED);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"\"" + (mnt / d.written).string() + "\"", "No space left"}));
    EXPECT_TRUE(Bytes(mnt / d.written) == good[i]) << "the old file changed";
    ExpectNoStrays(mnt);
  }
  Restart();  // nothing holds a file there any more
}

// A deep image large enough that the disk fills while its rows or tiles are being written: the
// image library's deep writer, called again after a failed write, would wait for ever. Renders
// in a row, scanline and tiled, each fail at once, keep the old file and leave no temporary.
TEST_F(OutputFilesTest, TheDeepDriverFailsOnAFullFileSystemWithoutHanging) {
  const SmallFileSystem small(dir_ / "small");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  const fs::path file = small.path / "deep.exr";
  Scene(kDrivers[1], file.string());
  ASSERT_EQ(RenderGrey(0.5f), KI_SUCCESS);
  const std::string good = Bytes(file);
  small.fill();
  for (int i = 0; i < 4; ++i) {
    const bool tiled = i % 2 == 1;
    SCOPED_TRACE(tiled ? "tiled" : "scanline");
    Restart();
    Scene(kDrivers[1], file.string());
    KiNodeSetInt(KiUniverseGetOptions(), "xres", 256);
    KiNodeSetInt(KiUniverseGetOptions(), "yres", 256);
    KiNodeSetBool(KiNodeLookUpByName("file"), "tiled", tiled);
    EXPECT_EQ(RenderGrey(0.25f), KI_RENDER_OUTPUT_FAILED);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"\"" + file.string() + "\"", "No space left on device"}));
    EXPECT_TRUE(Bytes(file) == good) << "the old file changed";
    ExpectNoStrays(small.path);
  }
  Restart();
}

// While the process may write no more than this many bytes to a file: beyond it a write fails
// with "File too large" (its signal is ignored, as render_scene does).
struct FileSizeLimit {
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previous_signal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous_signal);
  }
  struct rlimit saved;
  sighandler_t previous_signal;
};

// The disk fills, or the file-size limit is reached, while a tiled OpenEXR file or a deep one
// is written during the render, so that its error stops the render (the options abort on
// error): the render's result is still the output's failure, and one error line names the file
// as the user knows it, with the cause, never the temporary.
TEST_F(OutputFilesTest, AWriteThatFailsDuringTheRenderIsAnOutputFailure) {
  const SmallFileSystem small(dir_ / "small");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a small file system here";
  small.fill();
  const struct {
    const FileDriver& driver;
    bool tiled;
  } kCases[] = {{kDrivers[0], true}, {kDrivers[1], false}, {kDrivers[1], true}};
  for (const bool full_disk : {true, false})
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.driver.type) + (c.tiled ? " tiled" : " scanline") +
                   (full_disk ? ", full disk" : ", file-size limit"));
      Restart();
      const fs::path file = (full_disk ? small.path : dir_) / c.driver.written;
      Scene(c.driver, file.string());
      KtNode* options = KiUniverseGetOptions();
      // Large enough that the writes reach the disk before the image is complete.
      KiNodeSetInt(options, "xres", 512);
      KiNodeSetInt(options, "yres", 512);
      KiNodeSetBool(options, "abort_on_error", true);
      KtNode* driver = KiNodeLookUpByName("file");
      KiNodeSetBool(driver, "tiled", c.tiled);
      if (c.driver.type == std::string("driver_exr")) KiNodeSetStr(driver, "compression", "none");
      int result;
      {
        const FileSizeLimit limit(full_disk ? RLIM_INFINITY : 64 * 1024);
        result = RenderGrey(0.25f);
      }
      EXPECT_EQ(result, KI_RENDER_OUTPUT_FAILED);
      int errors = 0;
      for (const LoggedLine& line : CapturedLines()) {
        EXPECT_EQ(line.text.find(".partial-"), std::string::npos) << line.text;
        errors += line.severity == KI_SEVERITY_ERROR;
      }
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"\"" + file.string() + "\"",
                                                 full_disk ? "No space left on device" : "File too large"}));
      EXPECT_FALSE(fs::exists(file));
      ExpectNoStrays(file.parent_path());
    }
  Restart();
}

// A file of several hard links is rewritten, so that every name sees the new image, and a
// symbolic link that leads nowhere yet is written through, making the file that it names; the
// links stay links, as they would for a direct write.
TEST_F(OutputFilesTest, LinkedTargetsAreWrittenThrough) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  for (const FileDriver& d : kDrivers) {
    SCOPED_TRACE(d.type);
    Restart();
    const fs::path written = dir_ / d.written, other = elsewhere / d.written;
    Scene(d, (dir_ / d.file).string());
    ASSERT_EQ(RenderGrey(0.5f), KI_SUCCESS);
    fs::create_hard_link(written, other);
    EXPECT_EQ(RenderGrey(0.25f), KI_SUCCESS);
    // A rename would have left the other name alone with the old image.
    EXPECT_TRUE(fs::equivalent(written, other));
    EXPECT_EQ(fs::hard_link_count(written), 2u);
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_INFO, {"wrote \"" + written.string() + "\""}));

    fs::remove(written);
    fs::remove(other);
    fs::create_symlink(fs::path("elsewhere") / d.written, written);
    EXPECT_EQ(RenderGrey(0.5f), KI_SUCCESS);
    EXPECT_TRUE(fs::is_symlink(written));
    EXPECT_TRUE(fs::is_regular_file(other)) << "the image did not reach the link's file";
    EXPECT_GT(fs::file_size(other), 100u);
    fs::remove(written);
    fs::remove(other);
    ExpectNoStrays(dir_);
    ExpectNoStrays(elsewhere);
  }
}

// The JPEG library would end the process on an image beyond its format's largest side, and the
// PNG library prints on the standard error stream: such an image is refused at open with the
// reason, and the largest that fits is written.
TEST_F(OutputFilesTest, AnImageBeyondTheWritersLargestSideIsRefused) {
  const struct {
    const FileDriver& driver;
    const char* file;
    int xres, yres;
    bool fits;
  } kCases[] = {{kDrivers[4], "wide.jpg", 65501, 1, false},   {kDrivers[4], "wide.jpg", 1, 65501, false},
                {kDrivers[4], "wide.jpg", 65500, 1, true},    {kDrivers[3], "wide.png", 1000001, 1, false},
                {kDrivers[3], "wide.png", 1, 1000001, false}, {kDrivers[3], "wide.png", 1000000, 1, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.driver.type) + " " + std::to_string(c.xres) + " x " + std::to_string(c.yres));
    Restart();
    const fs::path path = dir_ / c.file;
    Scene(c.driver, path.string());
    KiNodeSetInt(KiUniverseGetOptions(), "xres", c.xres);
    KiNodeSetInt(KiUniverseGetOptions(), "yres", c.yres);
    StderrCapture stderr_text;
    const int result = RenderGrey(0.5f);
    EXPECT_EQ(stderr_text.text(), "");
    EXPECT_EQ(fs::exists(path), c.fits);
    if (c.fits) {
      EXPECT_EQ(result, KI_SUCCESS);
      continue;
    }
    EXPECT_NE(result, KI_SUCCESS);
    const bool jpeg = &c.driver == &kDrivers[4];
    const std::string size = std::to_string(c.xres) + " x " + std::to_string(c.yres);
    EXPECT_TRUE(LoggedWith(
        KI_SEVERITY_ERROR,
        {"[" + std::string(c.driver.type) + "] file: can't create file \"" + path.string() + "\"",
         std::string(jpeg ? "a JPEG file holds at most 65500" : "a PNG file holds at most 1000000") +
             " pixels a side, the image is " + size}));
  }
}

// What the library names a temporary of this process after: the host's name as a file name
// may hold it and the process namespace.
std::string ThisHost() {
  char name[65] = {};
  ::gethostname(name, 64);
  std::string host = name;
  for (char& c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  return host;
}

std::string ThisNamespace() {
  const std::string link = fs::read_symlink("/proc/self/ns/pid").string();  // "pid:[N]"
  return link.substr(link.find('[') + 1, link.find(']') - link.find('[') - 1);
}

// A render killed while writing, where the file system keeps no file without a name, leaves its
// named temporary beside the file. The next render of that file on this host removes it once
// its process has gone; that of a process that still runs is left alone, and so is a render's
// whose pid now belongs to another user's process, where one can be made. A temporary of another
// host or process namespace sharing the folder is never taken, whatever its pid, nor is one
// whose name says no host.
TEST_F(OutputFilesTest, TemporariesOfRendersThatNoLongerRunAreRemoved) {
  const auto child = [](bool other_user) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t live = child(false);
  const pid_t stranger = ::geteuid() == 0 ? child(true) : 0;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(live, 0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string here = ThisHost() + "-" + ThisNamespace();
  for (const FileDriver& d : kDrivers) {
    SCOPED_TRACE(d.type);
    Restart();
    const auto temporary = [&](const std::string& writer, pid_t pid) {
      const fs::path path = dir_ / (std::string(d.written) + ".partial-" + writer +
                                    (writer.empty() ? "" : "-") + std::to_string(pid) + "-0");
      std::ofstream(path) << "half an image";
      return path;
    };
    const fs::path kept = temporary(here, live), removed = temporary(here, dead);
    const fs::path taken_over = stranger ? temporary(here, stranger) : removed;
    const std::vector<fs::path> elsewhere = {
        temporary("render-node-7.farm-" + ThisNamespace(), dead),
        temporary(ThisHost() + "-1234", dead),
        temporary("", dead),
    };
    const fs::path unrelated = dir_ / (std::string(d.written) + ".partial-notes");
    std::ofstream(unrelated) << "not ours";
    Scene(d, (dir_ / d.file).string());
    EXPECT_EQ(RenderGrey(0.5f), KI_SUCCESS);
    for (const fs::path& stays : {kept, unrelated, elsewhere[0], elsewhere[1], elsewhere[2]})
      EXPECT_TRUE(fs::exists(stays)) << stays;
    for (const fs::path& gone : {removed, taken_over}) {
      EXPECT_FALSE(fs::exists(gone)) << gone;
      EXPECT_TRUE(LoggedWith(KI_SEVERITY_INFO, {"removed \"" + gone.string() + "\"", "no longer runs"}));
    }
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.path().filename() != d.written) fs::remove(entry.path());
  }
  for (const pid_t pid : {live, stranger})
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
}

// Until the commit the temporary has no name: a render at any moment before its close leaves
// nothing beside the target, however much of a tiled file it has written. On a file system
// without unnamed files the named temporary appears only once bytes reach the disk.
TEST_F(OutputFilesTest, NothingIsNamedBeforeTheImageIsWritten) {
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.push_back(entry.path().filename().string());
    return found;
  };
  for (const bool named : {false, true}) {
    UseNamedTemporaries(named);
    OutputFile file;
    const fs::path target = dir_ / "tiles.exr";
    ASSERT_TRUE(file.create(target.string(), "[test] file"));
    const std::string block(3 << 20, 'x');  // beyond what the file gathers before it writes
    file.write(block.data(), 16);
    EXPECT_TRUE(names().empty()) << "named " << named;
    file.write(block.data(), block.size());
    EXPECT_EQ(names().size(), named ? 1u : 0u) << "named " << named;
    ASSERT_TRUE(file.commit()) << file.reason();
    EXPECT_EQ(names(), std::vector<std::string>{"tiles.exr"});
    EXPECT_EQ(fs::file_size(target), block.size() + 16);
    fs::remove(target);
  }
  UseNamedTemporaries(false);
}

// A named temporary that another process removes before the commit fails the file with an
// error that says so, naming the temporary, and the old file stays.
TEST_F(OutputFilesTest, ATemporaryTakenByAnotherProcessFailsItsFile) {
  UseNamedTemporaries(true);
  const fs::path target = dir_ / "beauty.exr";
  std::ofstream(target) << "the old image";
  OutputFile file;
  ASSERT_TRUE(file.create(target.string(), "[test] file"));
  const std::string block(2 << 20, 'x');
  file.write(block.data(), block.size());
  std::vector<fs::path> temporaries;
  for (const auto& entry : fs::directory_iterator(dir_))
    if (entry.path() != target) temporaries.push_back(entry.path());
  ASSERT_EQ(temporaries.size(), 1u);
  fs::remove(temporaries[0]);
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(file.reason(), "its temporary \"" + temporaries[0].string() +
                               "\" was removed by another process before it could replace the file");
  EXPECT_EQ(Bytes(target), "the old image");
  UseNamedTemporaries(false);
}

// A render in another process namespace, standing in for another host with its own name, writes
// the same file into the shared folder with named temporaries. A render here meanwhile takes
// nothing of it, and the other's image, finished last, stands.
TEST_F(OutputFilesTest, ARenderElsewhereKeepsItsTemporaryAndItsImage) {
  UseNamedTemporaries(true);
  const fs::path target = dir_ / "tiled.exr";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string image(2 << 20, 'A');
  // A pid that runs nowhere here, for the writer elsewhere.
  int pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  int unused = pid_max - 1000;
  while (unused > 300 && fs::exists("/proc/" + std::to_string(unused))) --unused;
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(ready[0]), ::close(go[1]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWUTS) != 0 || ::sethostname("elsewhere", 9) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init != 0) ::_exit(init > 0 && ::waitpid(init, nullptr, 0) == init ? 0 : 1);
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (unused - 1);
    const pid_t writer = ::fork();
    if (writer != 0) ::_exit(writer > 0 && ::waitpid(writer, nullptr, 0) == writer ? 0 : 1);
    OutputFile file;
    char byte = 0;
    const bool made = file.create(target.string(), "[elsewhere] file");
    if (made) file.write(image.data(), image.size());
    if (::write(ready[1], made ? "1" : "0", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
    const bool committed = file.commit();
    ::_exit(::write(ready[1], committed ? "1" : "0", 1) == 1 ? 0 : 1);
  }
  char answer = 0;
  ASSERT_GT(host, 0);
  ::close(ready[1]), ::close(go[0]);
  if (::read(ready[0], &answer, 1) != 1) {
    int status = 0;
    ::waitpid(host, &status, 0);
    UseNamedTemporaries(false);
    GTEST_SKIP() << "no process and host-name namespace can be made here (needs root and unshare)";
  }
  ASSERT_EQ(answer, '1');
  Scene(kDrivers[0], target.string());
  EXPECT_EQ(RenderGrey(0.5f), KI_SUCCESS);
  EXPECT_FALSE(LoggedWith(KI_SEVERITY_INFO, {"removed"}));
  ASSERT_EQ(::write(go[1], "1", 1), 1);
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, '1') << "the render elsewhere lost its temporary";
  EXPECT_EQ(Bytes(target), image);
  int status = 0;
  ::waitpid(host, &status, 0);
  ::close(ready[0]), ::close(go[1]);
  UseNamedTemporaries(false);
}

// A FIFO, a character device (reached through a link, as the extension must be there) and a
// folder are refused by name before anything opens them (a FIFO would block the render for
// ever), and stay what they were.
// Also without an extension: the driver's own is not added to make a new file beside them.
TEST_F(OutputFilesTest, PathsThatAreNotRegularFilesAreRefused) {
  std::vector<fs::path> paths;
  for (const char* extension : {".exr", ""}) {
    const fs::path fifo = dir_ / ("fifo" + std::string(extension)),
                   device = dir_ / ("null" + std::string(extension));
    const fs::path folder = dir_ / ("folder" + std::string(extension));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/null", device);
    fs::create_directories(folder);
    paths.insert(paths.end(), {fifo, device, folder});
  }
  for (const FileDriver& d : kDrivers)
    for (const fs::path& path : paths) {
      SCOPED_TRACE(std::string(d.type) + " " + path.string());
      Restart();
      Scene(d, path.string());
      EXPECT_EQ(RenderGrey(0.5f), KI_RENDER_OUTPUT_FAILED);
      EXPECT_TRUE(LoggedWith(KI_SEVERITY_ERROR, {"\"" + path.string() + "\"", "not a regular file"}));
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())), paths.size());
}

// An interrupted render leaves the previous file bit for bit, and says that it did not write.
TEST_F(OutputFilesTest, AnInterruptedRenderKeepsThePreviousFile) {
  for (const auto& [d, named] : DriversByTemporary()) {
    SCOPED_TRACE(std::string(d.type) + (named ? ", named temporary" : ""));
    Restart();
    UseNamedTemporaries(named);
    const fs::path written = dir_ / d.written;
    Scene(d, (dir_ / d.file).string());
    KiNodeSetInt(KiUniverseGetOptions(), "threads", 1);
    stop_.at = 0;
    ASSERT_EQ(RenderGrey(0.5f), KI_SUCCESS);
    const std::string good = Bytes(written);
    stop_.at = 1;
    EXPECT_EQ(RenderGrey(0.25f), KI_RENDER_INTERRUPTED);
    EXPECT_TRUE(Bytes(written) == good) << "the old file changed";
    EXPECT_TRUE(LoggedWith(KI_SEVERITY_WARNING, {"render stopped", "\"" + written.string() + "\" not written",
                                                 "the previous file is kept"}));
    ExpectNoStrays(dir_);
  }
}

// An append render that stops keeps the old file's tiles and adds its own, so that each
// resumed render gets further and the last one completes the file.
TEST_F(OutputFilesTest, AStoppedAppendRenderKeepsEveryTileItHas) {
  const fs::path path = dir_ / "resume.exr";
  Scene(kDrivers[0], path.string());
  KiNodeSetInt(KiUniverseGetOptions(), "threads", 1);
  KiNodeSetBool(KiNodeLookUpByName("file"), "append", true);
  auto stored = [&] {
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) return (void)OIIO::geterror(), 0;
    int n = 0;
    std::vector<float> tile(16 * 16 * 4);
    for (int y = 0; y < 24; y += 16)
      for (int x = 0; x < 40; x += 16) {
        const bool read = in->read_tile(x, y, 0, OIIO::TypeDesc::FLOAT, tile.data());
        if (!read) (void)in->geterror();
        n += read;
      }
    return n;
  };
  // The display's second bucket: the file has had at least the first.
  stop_.at = 2;
  EXPECT_EQ(RenderGrey(0.5f), KI_RENDER_INTERRUPTED);
  const int first = stored();
  EXPECT_GE(first, 1);
  EXPECT_EQ(RenderGrey(0.5f), KI_RENDER_INTERRUPTED);
  EXPECT_GT(stored(), first);
  stop_.at = 0;
  EXPECT_EQ(RenderGrey(0.5f), KI_SUCCESS);
  EXPECT_EQ(stored(), 3 * 2);
  ExpectNoStrays(dir_);
}

}  // namespace
}  // namespace kivrel::testing
