// The page's files built into the executable, and the lookup that serves them to the
// window's custom scheme and to the browser test bridge alike.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::native {

struct EmbeddedFile {
    std::string_view path;                   // request path with its leading slash
    std::span<const unsigned char> brotli;   // the file, brotli-compressed
    std::size_t size;                        // decompressed size
};

// The table generated from the page's build folder (sorted by path).
std::span<const EmbeddedFile> embedded_files();

// Percent-decodes a request path; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view path);

// The file that answers a request path: percent-decoded, one trailing slash dropped,
// "" meaning the page; then the path itself, the path + ".html", the path +
// "/index.html", and last the page. Null only when the table has no "/index.html".
const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view request_path);

// The file's bytes, decompressed whole (no copy is kept); nothing when the stored bytes
// do not decode to the recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

// Content type by the file's extension: HTML, JavaScript and CSS, plus the few other
// kinds a page build may hold.
std::string_view content_type(std::string_view path);

}  // namespace velmora::native
