// One gzip member made as fast as ISA-L makes it (its quickest level). For a large
// answer the window serves through its scheme: WebKit hands a scheme's body to the page
// in 8 KiB pieces at a cost per piece, so fewer bytes reach the page sooner; the
// answers' JSON shrinks about twentyfold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::native {

std::string fast_gzip(std::string_view data);
// The same for the bytes of `pieces` one after the other. From two blocks of
// `block_bytes` up, the blocks are compressed side by side, each ending byte-aligned
// so that they follow each other in the one member (as pigz makes it).
inline constexpr std::size_t kGzipBlockBytes = std::size_t(2) << 20;
std::string fast_gzip(const std::vector<std::string_view>& pieces, std::size_t block_bytes = kGzipBlockBytes);

}  // namespace velmora::native
