#include "backends/utf8_stream.h"

#include <cstdint>

#include "backends/utf8.h"

namespace idlewick::backends {
namespace {

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Where the character still being completed at the end of `bytes` begins,
// or bytes.size() when the end closes every character (or no later byte
// could make the last one well-formed).
//
// A lead byte is never part of an earlier character or of an earlier
// ill-formed subpart, so MakeValidUtf8 starts a new unit at it: cutting
// there gives the same replacements as decoding the whole text at once.
std::size_t IncompleteTail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t lead = size;
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    if (!IsContinuation(static_cast<std::uint8_t>(bytes[size - back]))) {
      lead = size - back;
      break;
    }
  }
  if (lead == size) return size;
  const auto first = static_cast<std::uint8_t>(bytes[lead]);
  std::size_t length = 0;
  std::uint8_t low = 0x80;  // the range of the second byte, which excludes
  std::uint8_t high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return size;  // ASCII, or a byte that is never a lead
  }
  const std::size_t have = size - lead;
  if (have >= length) return size;  // complete, or ill-formed already
  if (have >= 2) {
    const auto second = static_cast<std::uint8_t>(bytes[lead + 1]);
    if (second < low || second > high) return size;
  }
  return lead;
}

}  // namespace

std::string Utf8Stream::Push(std::string_view bytes) {
  held_.append(bytes);
  const std::size_t cut = IncompleteTail(held_);
  std::string ready = MakeValidUtf8(std::string_view(held_).substr(0, cut));
  held_.erase(0, cut);
  return ready;
}

std::string Utf8Stream::Finish() {
  std::string rest = MakeValidUtf8(held_);
  held_.clear();
  return rest;
}

}  // namespace idlewick::backends
