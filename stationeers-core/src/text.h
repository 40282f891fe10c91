// Text helpers shared by every reader: message templates, UTF-8, white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace stationeers {

// Fills each "{}" of a message template with the next argument, in order.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing every maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same into `out`, reusing its buffer.
void assign_lossy(std::string& out, std::string_view bytes);

// A path as the user should see it: its bytes as UTF-8, invalid bytes as U+FFFD.
std::string path_display(const std::filesystem::path& p);

// The display text of an I/O error.
std::string io_error_text(const std::error_code& ec);

// Strips ASCII blanks (space, tab, CR, LF) from both ends.
std::string_view trim_xml_space(std::string_view s);

// Strips Unicode white space (the White_Space property) from both ends; `s` must be UTF-8.
std::string_view trim_unicode_space(std::string_view s);

// A path may not carry a NUL byte into a system call.
inline bool has_nul(const std::filesystem::path& p) {
    return p.native().find('\0') != std::string::npos;
}

}  // namespace stationeers
