#pragma once

#include "internal/receiver/base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// One decoded UTF-8 sequence. An invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF decodes as {U+FFFD, 1, false}.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};

// Decodes the UTF-8 sequence that starts at s[pos]; pos must be < s.size().
Rune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of r (which must be a Unicode scalar value).
void AppendUTF8(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

// The quoted form of a text: double quotes around it; \" and \\; printable
// characters kept; \a \b \f \n \r \t \v; \xhh for other controls, U+007F and
// bytes that do not begin a valid UTF-8 sequence; \uhhhh or \Uhhhhhhhh for
// other non-printable characters.
std::string Quote(std::string_view s);

// The text with ASCII letters in lower case; other bytes unchanged. Pure.
std::string AsciiLower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case. Pure.
bool AsciiIEquals(std::string_view a, std::string_view b);

// How PercentDecode treats the text it decodes.
struct PercentOptions {
  bool plus_as_space = false;  // "+" stands for a blank (query components)
  bool keep_bad_escapes = false;  // a "%" without two hex digits stays as it is
};

// Decodes %XX escapes. A "%" not followed by two hex digits is an error
// (kInvalidArgument, "invalid URL escape \"%zz\"") unless opts keeps it.
// The result may hold any byte, NUL included. Thread-safe.
Result<std::string> PercentDecode(std::string_view s, PercentOptions opts = {});

}  // namespace tarnwick
