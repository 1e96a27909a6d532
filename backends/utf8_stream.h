// Cutting a stream of model output bytes into pieces that are each valid
// UTF-8. A token's bytes may end inside a multi-byte character whose rest
// comes with the next token, so a streamed piece cannot simply be the
// token's bytes: the bytes of a character still being completed are held
// back until it is whole.
//
// The pieces joined equal MakeValidUtf8 of all the bytes pushed: a character
// that is ill-formed whatever follows is replaced as soon as it is seen, and
// one still incomplete when the stream ends is replaced by Finish.
//
// Not thread-safe: one stream belongs to one task on one thread.
#ifndef IDLEWICK_BACKENDS_UTF8_STREAM_H_
#define IDLEWICK_BACKENDS_UTF8_STREAM_H_

#include <string>
#include <string_view>

namespace idlewick::backends {

class Utf8Stream {
 public:
  // Appends `bytes` and returns the part of the stream that is now final,
  // as valid UTF-8; empty when everything new may still be the start of a
  // character. Holds back at most 3 bytes. May allocate.
  std::string Push(std::string_view bytes);
  // Returns what was held back (ill-formed, so as replacement characters)
  // and leaves the stream empty, ready for another text.
  std::string Finish();

 private:
  std::string held_;  // an incomplete but so far well-formed character, < 4 bytes
};

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_UTF8_STREAM_H_
