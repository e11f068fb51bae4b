#pragma once

// A growable array of trivially copyable elements for the codec's reused
// buffers. The first N elements live inside the owner, more on the heap;
// clearing keeps the storage, so an owner that is reused stops allocating
// once it has met its largest message. Growth reports running out of memory
// by a null pointer instead of throwing, as the C-style interface needs.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace korvo {

struct Allowance {
  size_t held = 0;
  size_t limit = SIZE_MAX;
  bool refused = false;
};

template <class T, size_t N> class SmallBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

public:
  SmallBuffer() noexcept = default;
  SmallBuffer(const SmallBuffer &) = delete;
  SmallBuffer &operator=(const SmallBuffer &) = delete;
  ~SmallBuffer() { release(); }

  T *data() noexcept { return data_; }
  const T *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T &operator[](size_t i) noexcept { return data_[i]; }
  const T &operator[](size_t i) const noexcept { return data_[i]; }
  T &back() noexcept { return data_[size_ - 1]; }

  void clear() noexcept { size_ = 0; }
  // Shrinks to n elements (n <= size()).
  void truncate(size_t n) noexcept { size_ = n; }
  // Takes the elements up to n (n <= capacity()) as written in place.
  void setSize(size_t n) noexcept { size_ = n; }

  // Makes room for `n` more elements past the end and returns where they
  // start, without initialising them; null when memory runs out.
  T *extend(size_t n) noexcept {
    if (n > capacity_ - size_ && !grow(n))
      return nullptr;
    T *p = data_ + size_;
    size_ += n;
    return p;
  }
  // One more element at the end, to be filled in place.
  T *push() noexcept {
    if (size_ == capacity_ && !grow(1))
      return nullptr;
    return data_ + size_++;
  }
  bool append(const T *p, size_t n) noexcept {
    T *d = extend(n);
    if (!d)
      return false;
    if (n)
      std::memcpy(d, p, n * sizeof(T));
    return true;
  }
  bool assign(const T *p, size_t n) noexcept {
    size_ = 0;
    return append(p, n);
  }
  // Capacity for at least `n` elements in all.
  bool reserve(size_t n) noexcept { return n <= capacity_ || grow(n - size_); }
  // Heap bytes held (the inline area not counted).
  size_t heapBytes() const noexcept { return data_ != inlineData() ? capacity_ * sizeof(T) : 0; }
  // Counts this buffer's heap storage in `a` (null: in none) from now on.
  void meter(Allowance *a) noexcept {
    if (allowance_)
      allowance_->held -= heapBytes();
    allowance_ = a;
    if (allowance_)
      allowance_->held += heapBytes();
  }
  // Gives heap storage back and starts again in the inline area.
  void release() noexcept {
    if (allowance_)
      allowance_->held -= heapBytes();
    if (data_ != inlineData())
      ::operator delete(data_);
    data_ = inlineData();
    size_ = 0;
    capacity_ = N;
  }

private:
  T *inlineData() noexcept { return reinterpret_cast<T *>(inline_); }
  const T *inlineData() const noexcept { return reinterpret_cast<const T *>(inline_); }

  bool grow(size_t more) noexcept {
    if (more > kMaxElements - size_)
      return false;
    size_t want = size_ + more;
    size_t cap = capacity_ > kMaxElements / 2 ? kMaxElements : capacity_ * 2;
    if (cap < want)
      cap = want;
    if (cap < 16)
      cap = 16;
    size_t others = 0; // what the other buffers of the allowance hold
    if (allowance_) {
      others = allowance_->held - heapBytes();
      const size_t room = allowance_->limit > others ? (allowance_->limit - others) / sizeof(T) : 0;
      if (room < want) {
        allowance_->refused = true;
        return false;
      }
      if (cap > room)
        cap = room;
    }
    T *p = static_cast<T *>(::operator new(cap * sizeof(T), std::nothrow));
    if (!p)
      return false;
    if (size_)
      std::memcpy(static_cast<void *>(p), data_, size_ * sizeof(T));
    if (data_ != inlineData())
      ::operator delete(data_);
    data_ = p;
    capacity_ = cap;
    if (allowance_)
      allowance_->held = others + cap * sizeof(T);
    return true;
  }

  static constexpr size_t kMaxElements = (size_t(1) << 40) / sizeof(T);

  T *data_ = inlineData();
  size_t size_ = 0;
  size_t capacity_ = N;
  Allowance *allowance_ = nullptr;
  alignas(T) unsigned char inline_[N ? N * sizeof(T) : 1];
};

} // namespace korvo
