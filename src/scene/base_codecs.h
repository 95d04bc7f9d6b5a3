// The text forms in which scene files carry the raw bytes of an array: base85 (the system's
// own form, the only one the writer produces) and unpadded base64 (RFC 4648), which the reader
// also takes. The encoders hand out the text in chunks that each decode on their own; the
// decoders take text piece by piece into a destination of known size, and their result says
// whether more is expected: it is false after the piece that fills the destination.
//
// Base85 digits run from "$" (0) to "x" (84), five to a 32-bit word, most significant digit
// first. Words are taken from the bytes in little-endian order; "z" stands for the word 0,
// "y" for 0x3F800000 (the float 1.0), and "!" opens a run: five digits of a word, then five of
// its repeat count. A block whose size is not a multiple of 4 ends with a tail of count + 1
// digits, whose bytes come most significant first. Blanks may stand between groups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivrel {

class Base64Encoder {
 public:
  Base64Encoder(const void* source, uint64_t size)
      : source_(static_cast<const uint8_t*>(source)), total_(size) {}
  // The next chunk of at most 256 characters (192 bytes), valid until the next call; null when
  // every byte is encoded.
  const char* nextChunk();
  uint64_t encodedSize() const { return done_; }

 private:
  const uint8_t* source_;
  uint64_t done_ = 0;
  uint64_t total_;
  char chunk_[257];
};

class Base64Decoder {
 public:
  Base64Decoder(void* destination, uint64_t size)
      : destination_(static_cast<uint8_t*>(destination)), size_(size) {}
  // Decodes one zero-terminated piece of whole groups (the last piece may end in 2 or 3
  // characters). A piece that would pass the end of the destination is refused whole: nothing
  // is written past the array, and the caller reports the data as corrupt.
  // Characters outside the alphabet are not checked; only the byte count reveals them.
  bool decodeChunk(const char* text);
  uint64_t decodedSize() const { return done_; }

 private:
  uint8_t* destination_;
  uint64_t done_ = 0;
  uint64_t size_;
};

class Base85Encoder {
 public:
  Base85Encoder(const void* source, uint64_t size)
      : source_(static_cast<const uint8_t*>(source)), remaining_(size), total_(size) {}
  // The next chunk of at most 500 characters, ending between groups; null when done.
  const char* nextChunk();
  uint64_t encodedSize() const { return total_ - remaining_; }

 private:
  const uint8_t* source_;
  uint64_t remaining_;
  uint64_t total_;
  char chunk_[501];
};

class Base85Decoder {
 public:
  Base85Decoder(void* destination, uint64_t size)
      : destination_(static_cast<uint8_t*>(destination)), size_(size) {}
  // Decodes up to length characters and stores in consumed (when given) how many it used. A
  // group cut off by the end of the text waits for the next call. Decoding stops at a
  // character outside the form, and before a group that would pass the end of the
  // destination; the caller then sees fewer bytes than it expects.
  bool decodeChunk(const char* text, uint64_t length, uint64_t* consumed = nullptr);
  uint64_t decodedSize() const { return done_; }
  // A group is cut off: the text given so far ended inside it.
  bool midGroup() const { return pending_needed_ != 0; }

 private:
  bool decodeGroup(const char* group);
  uint64_t decodePlainRun(const char* text, uint64_t length);
  int groupLength(char first) const;

  uint8_t* destination_;
  uint64_t done_ = 0;
  uint64_t size_;
  int pending_needed_ = 0;  // characters the pending group needs; 0 when none is pending
  int pending_held_ = 0;
  char pending_[11];
};

}  // namespace kivrel
