// The file that a file driver writes: a temporary beside the target, which replaces the target
// only when the image is complete and every byte of it reached the disk. A render that stops or
// fails leaves the old file as it was. The temporary has no name until the commit, so a process
// killed at any moment before leaves nothing behind; only for the instant between naming it and
// the rename, or where the file system makes no files without a name (from the first byte
// written on), is it "<name>.partial-<host>-<namespace>-<pid>-<n>". A later file made for that
// target on the same host removes such a name once its process has gone; the temporaries of
// other hosts sharing the folder are never touched.
//
// The target is written as a direct write would: a file the user may not write is refused, a
// symbolic link is written through to the file it names (which is made when it is missing),
// and a file of several hard links is rewritten in place, so that all its names see the image.
//
// The image library writes through this file as its I/O proxy and never sees a failed write:
// its writers would otherwise carry on with a broken file or, for JPEG, end the process. The
// first error is kept and reported by the driver, and the rest of the image is not written.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ki/types.h"

namespace kivrel {

class OutputFile final : public OIIO::Filesystem::IOProxy {
 public:
  OutputFile() : IOProxy("", Write) {}
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary for the target; false, with reason(), when the target exists and is
  // not a regular file or may not be written, or the temporary cannot be made (the caller adds
  // keptNote() to what it says). Temporaries of the same target that a process of this host
  // which no longer runs left are removed first, with an info line that starts with `label`.
  bool create(const std::string& target, const std::string& label);
  // Writes what is buffered, syncs and closes the temporary and renames it over the target;
  // false, with reason(), when any write failed or any of these steps fails, or another process
  // removed the named temporary. The temporary is gone either way.
  bool commit();
  // Removes the temporary; the target stays as it was.
  void discard();
  // The temporary's path, for a writer that opens its file by name rather than through the
  // proxy (the image library does so for deep files). Its own write errors are then the
  // writer's to report; commit still syncs and checks the file.
  const std::string& pathForWriter();

  // The writer that wrote the temporary by name left it incomplete: a full disk when the file
  // system has no room left, a file too large when it reached the process's file-size limit,
  // an input/output error otherwise.
  void noteIncomplete();
  // A writer's message about the temporary, with the target's name where it names the
  // temporary: what the user knows the file by.
  std::string inTargetTerms(std::string text) const;
  // Memory ran out while the image was being made; the file will not replace the target.
  void noteOutOfMemory();
  // A write has failed; everything after it was dropped.
  bool failed() const;
  // The first failure was memory that ran out.
  bool outOfMemory() const;
  // Why the file failed: the system's text of the first failed write, or of the step that
  // failed last.
  std::string reason() const;
  // " (the previous file is kept)" while a file of the target's name existed when the
  // temporary was made and nothing has overwritten it; empty otherwise. For messages.
  const char* keptNote() const;
  // True the first time it is asked after a failure: the caller logs it then.
  bool takeReport() const;

  const char* proxytype() const override { return "output file"; }
  void close() override {}
  size_t read(void* buf, size_t size) override;
  size_t write(const void* buf, size_t size) override;
  size_t pread(void* buf, size_t size, int64_t offset) override;
  size_t pwrite(const void* buf, size_t size, int64_t offset) override;
  size_t size() const override;
  void flush() const override;

 private:
  void flushLocked() const;
  void writeAt(const void* data, size_t size, int64_t offset) const;
  void fail(int error) const;
  bool chargeBudget(int64_t bytes) const;
  void copyIntoTarget();
  bool openUnnamed();
  bool openNamed() const;
  bool haveFile() const;
  void nameUnnamed();
  void checkNamed();
  std::string reasonLocked() const;

  std::string target_;
  mutable std::string temporary_;  // the named temporary, once it has a name
  std::string writer_path_;        // what a writer by name opens
  std::string taken_;              // the named temporary that another process removed
  std::string reason_;
  int mode_ = -1;                 // the old file's permissions, for the new one; -1 for none
  bool unnamed_ = false;          // the temporary is a file without a name
  mutable bool pending_ = false;  // the named temporary is made at the first write
  bool replaces_file_ = false;
  bool in_place_ = false;     // the target has other names: commit copies into it
  bool overwritten_ = false;  // that copy has begun
  bool by_name_ = false;      // the writer writes the temporary itself
  // Sequential writes gather here and reach the file in large blocks.
  mutable std::vector<char> buffer_;
  mutable int64_t buffer_offset_ = 0;
  mutable int64_t size_ = 0;
  mutable int fd_ = -1;
  mutable int error_ = 0;          // errno of the first failed write; 0 while all is well
  mutable bool reported_ = false;  // the log has said why
  mutable std::mutex lock_;
};

// How a driver's image ended.
enum class ImageEnd {
  kComplete,  // every bucket reached the file
  kStopped,   // the render stopped before that
  kFailed,    // a write failed
};

// Puts the file in place or leaves the target as it was, and says which: an info line naming
// the file written, a warning for a stopped render, an error with the reason for a failure. A
// failure counts against the render's result. `label` is "[type] name" of the driver.
void EndOutputFile(OutputFile* file, const std::string& label, ImageEnd end);
// Logs the first failed write of the file, once; true when the file has failed.
bool CheckOutputWrites(const OutputFile* file, const std::string& label);
// Memory ran out inside a method of the driver `node`: its file fails (said once, naming the
// file, or `path` while the driver has made none) and the render fails. Takes no memory of its
// own, since there may be none.
void OutputOutOfMemory(OutputFile* file, const KtNode* node, const char* path) noexcept;
// A driver has no file for the pass, its reason logged: the render's result says the output
// failed, or, when memory ran out (no fault of the file), the render fails as any render out
// of memory does.
void NoteDriverFailure(bool out_of_memory);

// Why a file cannot be written at this path: "not a regular file" for a FIFO, a device, a
// directory or a socket, the system's text when the path cannot be examined; empty when the
// path names a regular file or nothing yet. Never opens the path.
std::string OutputPathProblem(const std::string& path);

// For tests: temporaries are named files from their first write, as on a file system that has
// no files without a name.
void UseNamedTemporaries(bool named);

// For tests: writes of output files beyond this many bytes in all fail as on a full disk.
// A negative budget turns the limit off.
void SetOutputWriteBudget(int64_t bytes);

}  // namespace kivrel
