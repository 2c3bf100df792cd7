// Text handling for captured output: lossy UTF-8 decoding, line splitting and
// exact substring search. Everything works on bytes; nothing is normalised.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace testkit {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Text decoded from bytes that may not be UTF-8. Well-formed input is borrowed,
// not copied, so the bytes must outlive the text; otherwise the text owns a
// repaired copy in which every maximal ill-formed subsequence became U+FFFD.
class DecodedText {
 public:
  DecodedText() = default;
  explicit DecodedText(std::string_view borrowed) noexcept : view_(borrowed) {}
  explicit DecodedText(std::string&& owned) noexcept;

  DecodedText(const DecodedText&) = delete;
  DecodedText& operator=(const DecodedText&) = delete;
  DecodedText(DecodedText&& other) noexcept;
  DecodedText& operator=(DecodedText&& other) noexcept;
  ~DecodedText() = default;

  std::string_view view() const noexcept { return view_; }
  operator std::string_view() const noexcept { return view_; }
  bool borrowed() const noexcept { return owned_.empty() && !view_.empty(); }

 private:
  std::string owned_;
  std::string_view view_;
};

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence
// (the Unicode Standard's "substitution of maximal subparts") by one U+FFFD.
DecodedText decode_utf8_lossy(std::string_view bytes);

// Exact, case-sensitive search for `needle` anywhere in `text`.
bool contains(std::string_view text, std::string_view needle) noexcept;

// The lines of a text: each ends at a line feed, which is not part of it; one
// carriage return directly before that line feed is dropped too. Text after
// the last line feed is the last line, kept as it is. An empty text has no
// lines, and a final line feed opens no empty line.
class Lines {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    iterator() = default;
    reference operator*() const noexcept { return line_; }
    pointer operator->() const noexcept { return &line_; }
    iterator& operator++() noexcept;
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.rest_.data() == b.rest_.data() && a.at_end_ == b.at_end_;
    }

   private:
    friend class Lines;
    explicit iterator(std::string_view text) noexcept;
    void advance() noexcept;

    std::string_view rest_;
    std::string_view line_;
    bool at_end_ = true;
  };

  explicit Lines(std::string_view text) noexcept : text_(text) {}
  iterator begin() const noexcept { return iterator(text_); }
  iterator end() const noexcept { return iterator(); }

 private:
  std::string_view text_;
};

}  // namespace testkit
