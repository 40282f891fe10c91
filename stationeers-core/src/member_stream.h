// One member of a save archive, read as it inflates: ISA-L inflates it on a thread of
// its own into a few small reused buffers while the caller reads from them, so a large
// world.xml is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "result.h"
#include "save_archive.h"
#include "xml.h"

namespace stationeers {

class MemberStream final : public xml::Source {
public:
    // Opens the member, with the same checks and errors as read_member up to its content.
    // Threaded: inflated ahead on a thread of its own while the caller reads; otherwise
    // inflated by each read, straight into the caller's buffer.
    static Result<std::unique_ptr<MemberStream>, SaveArchiveError> open(const std::filesystem::path& save,
                                                                        const std::string& member,
                                                                        std::uint64_t max_bytes = kMaxMemberBytes,
                                                                        bool threaded = true);
    ~MemberStream() override;

    std::size_t read(char* dst, std::size_t cap) override;
    // The size bound: a member that passes it fails, and nothing past it is delivered.
    std::uint64_t limit() const override;

    // Reads whatever is left unread, then gives the member's fault as read_member would
    // have reported it (it failed to inflate, passed the size bound or its CRC-32), or
    // none. Whatever was read before counts only when there is none.
    std::optional<SaveArchiveError> finish();

    struct Impl;

private:
    explicit MemberStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace stationeers
