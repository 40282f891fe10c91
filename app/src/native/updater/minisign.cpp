/*
 * Parses minisign public keys and signatures and checks a message against them with libsodium.
 * Both formats are split into lines, their base64 is decoded to an exact length, and the bytes are
 * cut into algorithm, key id and key or signature. Verification takes the parsed values, compares
 * key ids, checks the message's signature and then the global one over the trusted comment.
 * Functions that can fail return the reason as text, and an empty optional from a check means that
 * it passed.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace velmora::native::minisign {

namespace {

using stationeers::Err;

// The trailing space belongs to both prefixes; the trusted comment that gets verified starts right
// after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // sodium_init() returns 1 when the library was already initialised, so only negative values
    // are failures.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Exactly `size` bytes from standard base64 with its padding, or nothing.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t size) {
    // The spare bytes let a slightly long text decode and then fail the length check; a much
    // longer one fails in the decoder.
    std::vector<std::uint8_t> out(size + 3);
    std::size_t n = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, the decoder stops at the first foreign character without an error, so
    // trailing junk shows only here.
    if (end != text.data() + text.size() || n != size) return std::nullopt;
    out.resize(n);
    return out;
}

// The lines of a small text file; a CR before each LF is dropped, and so is the empty
// line after a final LF.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text` and must not outlive it. "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Two lines (comment, key) and nothing but blank lines after.
bool only_blank_after(const std::vector<std::string_view>& lines, std::size_t n) {
    for (std::size_t i = n; i < lines.size(); ++i)
        if (!lines[i].empty()) return false;
    return true;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // minisign prints the id as a little-endian 64-bit number.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Counts down from the last byte: an id stored as 01 02 03 04 05 06 07 08 reads
    // "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xF];
    }
    return out;
}

stationeers::Result<PublicKey, std::string> parse_public_key_file(std::string_view text) {
    if (!sodium_ready()) return Err{std::string("libsodium could not be initialised")};
    auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted) || !only_blank_after(lines, 2))
        return Err{std::string("the public key is not a minisign public key file")};
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    auto raw = decode_base64(lines[1], 42);
    if (!raw) return Err{std::string("the public key line is not the base64 of a minisign key")};
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Err{std::string("the public key is not an Ed25519 minisign key")};
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

stationeers::Result<PublicKey, std::string> parse_public_key_base64(std::string_view base64) {
    if (!sodium_ready()) return Err{std::string("libsodium could not be initialised")};
    // A key file is two short lines; anything much longer is not one.
    if (base64.size() > 1024) return Err{std::string("the public key setting is not a minisign public key file")};
    // Decoded base64 is shorter than its text, 1024 characters giving at most 768 bytes, so this
    // buffer is large enough.
    std::vector<char> file(base64.size());
    std::size_t n = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), base64.data(), base64.size(),
                          nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != base64.data() + base64.size())
        return Err{std::string("the public key setting is not base64 text")};
    // The setting is the base64 of a whole key file, whose second line is base64 again.
    return parse_public_key_file(std::string_view(file.data(), n));
}

stationeers::Result<Signature, std::string> parse_signature(std::string_view text) {
    if (!sodium_ready()) return Err{std::string("libsodium could not be initialised")};
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted) ||
        !only_blank_after(lines, 4))
        return Err{std::string("the signature is not a minisign signature file")};
    // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature.
    auto raw = decode_base64(lines[1], 74);
    if (!raw) return Err{std::string("the signature line is not the base64 of a minisign signature")};
    Signature sig;
    // The case of the second letter decides: "Ed" signs the message itself, "ED" its hash.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        sig.algorithm = Algorithm::Pure;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        sig.algorithm = Algorithm::Prehashed;
    else
        return Err{std::string("the signature uses an algorithm other than Ed25519")};
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    // Copied, because the line is only a view into the caller's text.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3], 64);
    if (!global) return Err{std::string("the global signature line is not the base64 of a signature")};
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

std::optional<std::string> check_key_id(const PublicKey& key, const Signature& sig) {
    // The id is just a label that allows a clear message; a match proves nothing until verify()
    // has checked the signature.
    if (sig.key_id == key.key_id) return std::nullopt;
    return "the signature was made with key " + key_id_text(sig.key_id) + ", not with the update key " +
           key_id_text(key.key_id);
}

std::optional<std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
    if (!sodium_ready()) return std::string("libsodium could not be initialised");
    if (auto err = check_key_id(key, sig)) return err;

    int rc;
    if (sig.algorithm == Algorithm::Prehashed) {
        // Prehashed signatures cover the 64-byte BLAKE2b digest, so the digest takes the message's
        // place in the check.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
    }
    if (rc != 0) return std::string("the signature does not match the package");

    // The global signature covers the 64 signature bytes followed by the trusted comment: a
    // comment of 20 bytes makes 84. This ties the comment to this signature, so one taken from
    // another file fails.
    std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
    global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
        return std::string("the signature's trusted comment has been altered");
    return std::nullopt;
}

}  // namespace velmora::native::minisign
