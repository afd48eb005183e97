// A list of texts read for one call, in one block: the bytes of every text,
// each followed by a terminator, back to back, and one slot per text that
// locates it. One allocation grows for all the texts instead of one per
// text; both grow by realloc, which for the large blocks of a long list
// moves pages instead of copying bytes, so a list never needs twice its
// size while it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

namespace exec_handoff {

namespace detail {

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// A realloc'd array of a trivially copyable type. Exhausted memory throws
// std::bad_alloc, which ends the process at the native boundary.
template <typename T>
class GrowingArray {
 public:
  GrowingArray() = default;
  GrowingArray(GrowingArray&& other) noexcept
      : items_(std::move(other.items_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    items_ = std::move(other.items_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() = default;

  T* data() const noexcept { return items_.get(); }
  std::size_t size() const noexcept { return size_; }
  // Room for at least `count` more items. Inline: it runs for every text.
  T* make_room(std::size_t count) {
    if (capacity_ - size_ < count) grow(count);
    return data() + size_;
  }
  void grow_by(std::size_t count) noexcept { size_ += count; }
  void reserve(std::size_t count);

 private:
  // By doubling, so that the copies (where realloc must copy) stay a
  // constant share of the bytes read.
  void grow(std::size_t count);

  std::unique_ptr<T, FreeDeleter> items_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

extern template class GrowingArray<char>;
extern template class GrowingArray<char*>;

}  // namespace detail

class TextList {
 public:
  TextList() = default;
  // For tests and callers that have the texts already.
  TextList(std::initializer_list<std::string_view> texts);

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.size() == 0; }
  // The text's bytes without its terminator; they may hold zero bytes.
  std::string_view operator[](std::size_t index) const noexcept;
  // Whether a text holds a zero byte of its own, which no C string can.
  bool holds_zero_byte() const noexcept { return holds_zero_byte_; }

  // Slots for a list of about `count` texts, so that a list read in full
  // is not moved while it grows.
  void reserve(std::size_t count) {
    // One more for the null pointer that closes the vector it becomes.
    slots_.reserve(count + 1);
  }
  // Room for a text of `length` bytes and its terminator at the end of the
  // block. Only the last room given out may be committed.
  char* room_for(std::size_t length) {
    // The slot first, and the one for the closing null pointer.
    slots_.make_room(2);
    return bytes_.make_room(length + 1);
  }
  // Keeps the `count` bytes written into the last room, and a terminator.
  // The zero-byte check runs here, while the bytes are still in cache.
  void commit(std::size_t count) {
    char* text = bytes_.data() + bytes_.size();
    if (std::memchr(text, '\0', count) != nullptr) holds_zero_byte_ = true;
    text[count] = '\0';
    // Offsets, not addresses: see the slots' declaration.
    *(slots_.data() + slots_.size()) = reinterpret_cast<char*>(bytes_.size());
    slots_.grow_by(1);
    bytes_.grow_by(count + 1);
  }
  void append(std::string_view text);

 private:
  friend class CStringVector;

  detail::GrowingArray<char> bytes_;
  // The offset of each text in the block until the list becomes a
  // CStringVector, which turns each into the text's address in place: the
  // block may move while the list grows, an offset does not.
  detail::GrowingArray<char*> slots_;
  bool holds_zero_byte_ = false;
};

}  // namespace exec_handoff
