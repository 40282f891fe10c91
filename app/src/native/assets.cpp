/*
 * Turns a request path into one of the embedded files and that file into bytes and a content type.
 * A request is percent-decoded, normalized to a leading slash and tried against the table under
 * several names, with the page as the last resort. The table is only read, and results of the
 * lookup point into it, so its storage must outlive them.
 */
#include "assets.h"

#include <brotli/decode.h>

namespace velmora::native {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view key) {
    for (const auto& f : table)
        if (f.path == key) return &f;
    return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie inside the text: for "%4" the test is 0 + 2 < 2, which fails, so
        // the '%' is copied as it is.
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The output is not scanned again, so
                // "%2541" ends as "%41".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view request_path) {
    std::string path = percent_decode(request_path);
    // Just one slash goes: "//" becomes "/", which matches no ordinary key and so ends at the
    // page.
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    // Calling front() needs a non-empty path, which the line before guarantees.
    if (path.front() != '/') path.insert(path.begin(), '/');

    if (const auto* f = find(table, path)) return f;
    if (const auto* f = find(table, path + ".html")) return f;
    if (const auto* f = find(table, path + "/index.html")) return f;
    return find(table, "/index.html");
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    size_t size = out.size();
    // The decoder wants a non-null output buffer even for an empty file.
    uint8_t empty = 0;
    uint8_t* dst = out.empty() ? &empty : reinterpret_cast<uint8_t*>(out.data());
    // The size goes in as the room available and comes back as the bytes written. Data longer than
    // recorded fails for lack of room; shorter data decodes but is caught by the size comparison.
    if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != file.size) {
        return std::nullopt;
    }
    return out;
}

std::string_view content_type(std::string_view path) {
    struct Kind {
        std::string_view ext, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"},         {".js", "text/javascript"},     {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"},  {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},
    };
    // The dot is part of each suffix, so ".js" matches neither "/a.mjs" nor "/a.json" and the
    // order of the table does not matter.
    for (const auto& k : kinds)
        if (ends_with(path, k.ext)) return k.type;
    return "application/octet-stream";
}

}  // namespace velmora::native
