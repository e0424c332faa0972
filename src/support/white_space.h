// Unicode white space in UTF-8 text: the characters of the White_Space property (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
//
// The text is taken as UTF-8; a byte that does not begin a well-formed sequence is one character of
// its own and never white space. Pure and thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace velkor::text {

bool is_white_space(char32_t c) noexcept;

// The words of `text` between runs of white space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` without the white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// Empty, or nothing but white space.
bool is_blank(std::string_view text) noexcept;

}  // namespace velkor::text
