// The detail view's JSON form: the compact text the page receives for its players,
// chips, atmospheres and things views. Only the bytes bind, so the text is assembled
// for speed: things, nearly all of a large answer, are each composed from fixed
// fragments, long lists are written in runs on the pool and joined in order, and the
// detail command writes each thing as its record ends (taking it from the reader as a
// ThingSink) instead of keeping the things as records at all. Every path gives the
// same bytes as writing the detail key by key.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"
#include "world_data.h"
#include "world_detail.h"

namespace stationeers {

// The detail as the page reads it; cannot fail for any detail.
std::string world_detail_json(const WorldDetail& detail);

// That text for world.xml read out of a save: what the detail command answers. The same
// bytes as world_detail_json of WorldDetail::from_save_archive, each thing written as it
// is read rather than kept, so the command holds no thing record.
Result<std::string, OverlayLoadError> world_detail_json_from_save_archive(const std::filesystem::path& save);

namespace detail {
// The JSON text, its long lists written in runs of `run` elements on the pool: every run
// length must give world_detail_json's bytes.
std::string world_detail_json_in_runs(const WorldDetail& detail, std::size_t run);
// The command's JSON text as the save reader makes it, from a document in memory read
// in pieces of about `piece_bytes` (or again in one pass, when they do not join);
// `joined` tells which.
Result<std::string, WorldDataError> detail_json_in_pieces(std::string_view doc, std::size_t piece_bytes,
                                                          bool* joined = nullptr);
}  // namespace detail

}  // namespace stationeers
