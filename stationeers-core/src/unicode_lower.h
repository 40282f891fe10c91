// Full Unicode lower-casing of UTF-8 text, as the game's identifiers are compared.
#pragma once

#include <string>
#include <string_view>

namespace stationeers {

// Maps every character by its full lower-case mapping (one character may become
// several) and a capital sigma that ends a word to the final small sigma. Bytes that
// are not well-formed UTF-8 are copied unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace stationeers
