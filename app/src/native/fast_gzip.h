// One gzip member of a large answer the window serves through its scheme: WebKit hands
// a scheme's body to the page in small pieces at a cost per piece, so fewer bytes reach
// the page sooner. JSON shrinks about twentyfold at ISA-L's quickest level; the compact
// form of the predicted veins, already packed into a few bytes a run, to about a third
// at its level 3, which still takes only milliseconds in blocks side by side.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::native {

enum class GzipLevel {
    Fastest,  // ISA-L's level 1
    Smaller,  // ISA-L's level 3, always in blocks
};

std::string fast_gzip(std::string_view data);
// The same for the bytes of `pieces` one after the other. From two blocks of
// `block_bytes` up (`Smaller`: from one), the blocks are compressed side by side, each
// ending byte-aligned so that they follow each other in the one member (as pigz makes it).
inline constexpr std::size_t kGzipBlockBytes = std::size_t(2) << 20;
std::string fast_gzip(const std::vector<std::string_view>& pieces, std::size_t block_bytes = kGzipBlockBytes,
                      GzipLevel level = GzipLevel::Fastest);

}  // namespace velmora::native
