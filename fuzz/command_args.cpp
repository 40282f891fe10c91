// A command's argument text and every key the commands decode from it.
#include "args.h"
#include "fuzz_support.h"

// Parses the raw input once, then runs the text, integer and edit-list decoders over that one
// result; the scalar results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const velmora::CallArgs args = velmora::CallArgs::parse("cmd_fuzz", velmora::fuzz::as_text(data, size));
    for (const char* key : {"savePath", "installRoot"}) {
        (void)velmora::decode_text(args, key);
        (void)velmora::decode_optional_text(args, key);
    }
    for (const char* key : {"xMin", "xMax", "zMin", "zMax"}) (void)velmora::decode_i32(args, key);
    auto edits = velmora::decode_edits(args, "edits");
    // Rejecting the input is fine; only a rejection that carries no message aborts the run.
    if (!edits.ok()) FUZZ_CHECK(!edits.error().empty());
    return 0;
}
