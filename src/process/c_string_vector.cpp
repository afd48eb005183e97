#include "c_string_vector.hpp"

#include <cstdint>
#include <utility>

#include "convert_string.hpp"

namespace exec_handoff {

CStringVector::CStringVector(TextList texts) : texts_(std::move(texts)) {
  char* const base = texts_.bytes_.data();
  char** slots = texts_.slots_.data();
  const std::size_t count = texts_.slots_.size();
  for (std::size_t at = 0; at < count; ++at) {
    slots[at] = base + reinterpret_cast<std::uintptr_t>(slots[at]);
  }
  // The list keeps room for it: see TextList::reserve and room_for.
  *texts_.slots_.make_room(1) = nullptr;
}

Result<CStringVector> c_string_vector(TextList texts) {
  if (texts.holds_zero_byte()) return zero_byte_failure();
  // An empty list has no slots yet: the null pointer needs one.
  texts.reserve(texts.size());
  return CStringVector(std::move(texts));
}

}  // namespace exec_handoff
