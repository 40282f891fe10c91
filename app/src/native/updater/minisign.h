// Checking minisign signatures with libsodium, so an update package is installed only
// when it was signed with the release key built into the program.
//
// A public key file is two lines: an untrusted comment and the base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is four lines: an
// untrusted comment, the base64 of the algorithm ("Ed": the file itself is signed;
// "ED": its BLAKE2b-512 digest is), the key id and the 64-byte signature, then
// "trusted comment: " with its text, then the base64 of the global signature over the
// signature bytes followed by that text. Only the trusted comment is covered by a
// signature, so it is the only comment worth reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace velmora::native::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Pure /* "Ed" */, Prehashed /* "ED" */ };

struct Signature {
    Algorithm algorithm = Algorithm::Pure;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file.
stationeers::Result<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The same file as one base64 text (the form the build setting holds).
stationeers::Result<PublicKey, std::string> parse_public_key_base64(std::string_view base64);

// The text of a signature file (a final newline and CR LF line ends are accepted).
stationeers::Result<Signature, std::string> parse_signature(std::string_view text);

// Nothing when the signature was made with `key`'s id, else the reason. `verify` checks
// this too; it lets a caller refuse a package before fetching it.
std::optional<std::string> check_key_id(const PublicKey& key, const Signature& sig);

// Nothing when `message` carries a valid signature by `key` whose trusted comment is
// intact; else the reason.
std::optional<std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message);

// A key id as minisign prints it (16 upper-case hex digits).
std::string key_id_text(const KeyId& id);

}  // namespace velmora::native::minisign
