// Making model output safe to hand to Python, whose result dictionary decodes
// text strictly: a token may end in the middle of a multi-byte character, and
// a model with random or damaged weights emits arbitrary bytes.
#ifndef IDLEWICK_BACKENDS_UTF8_H_
#define IDLEWICK_BACKENDS_UTF8_H_

#include <string>
#include <string_view>

namespace idlewick::backends {

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart (the Unicode standard's recommended
// practice, which Python's "replace" error handler also follows). Overlong
// forms, surrogates and values above U+10FFFF are ill-formed.
std::string MakeValidUtf8(std::string_view bytes);

}  // namespace idlewick::backends

#endif  // IDLEWICK_BACKENDS_UTF8_H_
