/*
 * Grows the list's two arrays and finds texts again by offset: each ends where the next slot's
 * begins, the last at the block's end. Lookup therefore works only while the slots still hold
 * offsets.
 */
#include "text_list.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace exec_handoff {

namespace detail {

template <typename T>
void GrowingArray<T>::reserve(std::size_t count) {
  if (count <= capacity_) return;
  if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  void* grown =
      std::realloc(static_cast<void*>(items_.get()), count * sizeof(T));
  // A failed realloc leaves the old block alive and still owned by items_, so the array survives
  // the throw.
  if (grown == nullptr) throw std::bad_alloc();
  // NOLINTNEXTLINE(bugprone-unused-return-value): the old block is gone.
  (void)items_.release();
  items_.reset(static_cast<T*>(grown));
  capacity_ = count;
}

template <typename T>
void GrowingArray<T>::grow(std::size_t count) {
  if (count > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
  const std::size_t wanted = size_ + count;
  // With size_ 5, capacity_ 8 and count 4, wanted is 9 and 16 is reserved.
  reserve(wanted > SIZE_MAX / sizeof(T) / 2 ? wanted
                                            : std::max(wanted, capacity_ * 2));
}

template class GrowingArray<char>;
template class GrowingArray<char*>;

}  // namespace detail

TextList::TextList(std::initializer_list<std::string_view> texts) {
  reserve(texts.size());
  for (std::string_view text : texts) append(text);
}

std::string_view TextList::operator[](std::size_t index) const noexcept {
  const auto start = reinterpret_cast<std::uintptr_t>(slots_.data()[index]);
  // Texts "ab" and "c" start at 0 and 3 in a block of 5: lengths 3-0-1 = 2 and 5-3-1 = 1.
  const std::size_t end =
      index + 1 < slots_.size()
          ? reinterpret_cast<std::uintptr_t>(slots_.data()[index + 1])
          : bytes_.size();
  // The terminator of each text is counted in the block, not in the text.
  return {bytes_.data() + start, end - start - 1};
}

void TextList::append(std::string_view text) {
  // This may move the block, so text must not view into this same list.
  char* room = room_for(text.size());
  std::memcpy(room, text.data(), text.size());
  commit(text.size());
}

}  // namespace exec_handoff
