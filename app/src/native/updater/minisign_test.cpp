/*
 * Holds the minisign parser and verifier to two kinds of input. The fixture tests sign a small
 * package with the real minisign program, then parse and verify what it wrote, and are skipped
 * where it is not installed. The plain tests need no program: fixed texts and hand-built
 * structures pin which malformed input is refused and how a key mismatch is reported.
 */
#include "minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "test_signing.h"

namespace velmora::native::minisign {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;

// The span borrows the string's bytes and must not outlive `s`; a temporary passed below lasts
// until its whole check has run.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class MinisignFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns before key_ is made, and the test body is then not run, so the tests may
        // dereference key_ without asking.
        if (!testing::minisign_program()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh brings it)";
        dir_ = fs::temp_directory_path() / ("velmora-minisign-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        key_.emplace(dir_);
        testing::write_file(dir_ / "package", message_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::optional<SigningKey> key_;
    // The explicit length keeps what follows the embedded NUL: 26 written bytes plus the literal's
    // own closing NUL make 27. The literal is split because the E would otherwise be read as one
    // more hex digit of the escape.
    const std::string message_ = std::string("\x7f" "ELF the package bytes\n\0\1\2", 27);
};

TEST_F(MinisignFiles, SignaturesMadeByMinisignVerifyInBothForms) {
    auto pk = parse_public_key_file(key_->public_file());
    ASSERT_TRUE(pk) << pk.error();
    // The build setting's form: the whole key file as base64.
    auto from_setting = parse_public_key_base64(key_->public_base64());
    ASSERT_TRUE(from_setting) << from_setting.error();
    EXPECT_EQ(from_setting->key, pk->key);
    EXPECT_EQ(from_setting->key_id, pk->key_id);
    // minisign names the key by its id in the comment line (without leading zeros).
    std::string id = key_id_text(pk->key_id);
    while (id.size() > 1 && id[0] == '0') id.erase(0, 1);
    EXPECT_NE(key_->public_file().find(id), std::string::npos) << key_->public_file();

    for (bool legacy : {false, true}) {
        auto sig = parse_signature(key_->sign(dir_ / "package", legacy, "timestamp:1 file:package"));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Pure : Algorithm::Prehashed);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:package");
        EXPECT_EQ(verify(*pk, *sig, bytes_of(message_)), std::nullopt) << "legacy " << legacy;

        std::string changed = message_;
        // Turns the t of "the" (0x74) into u (0x75), a change of one bit.
        changed[5] ^= 0x01;
        EXPECT_EQ(verify(*pk, *sig, bytes_of(changed)), "the signature does not match the package");
        EXPECT_EQ(verify(*pk, *sig, bytes_of(message_.substr(0, 26))), "the signature does not match the package");
        Signature comment = *sig;
        // The signature over the package still holds here; only the global signature covers this
        // text, hence the different reason.
        comment.trusted_comment += " ";
        EXPECT_EQ(verify(*pk, comment, bytes_of(message_)), "the signature's trusted comment has been altered");
    }
}

TEST_F(MinisignFiles, LineEndingsAndAFinalNewlineDoNotMatter) {
    auto pk = parse_public_key_file(key_->public_file());
    ASSERT_TRUE(pk);
    std::string text = key_->sign(dir_ / "package");
    std::string crlf;
    // Built from the untouched text, so this form keeps its final line end while the other one
    // loses it below.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (const std::string& form : {text, crlf}) {
        auto sig = parse_signature(form);
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(verify(*pk, *sig, bytes_of(message_)), std::nullopt);
    }
}

TEST(Minisign, MalformedFilesAreRefused) {
    const std::string key_line = "RWTRHVPyzZOpDpPaTW2e/17+lFzOxRU1dEZ8wu3X6aQItRl1j3BboaeG";
    // The unspoiled key has to parse, or the refusals below would prove nothing.
    EXPECT_TRUE(parse_public_key_file("untrusted comment: k\n" + key_line + "\n"));
    for (const std::string& bad : {
             // Wrapped in std::string because the loop can deduce the braced list's type only when
             // its elements share one.
             std::string(""),
             key_line,                                                     // no comment line
             "comment: k\n" + key_line,                                    // not an untrusted comment
             "untrusted comment: k\n" + key_line.substr(1),                // not base64 any more
             "untrusted comment: k\n" + key_line + "AAAA",                 // too long
             std::string("untrusted comment: k\nRUTRHVPyzZOpDpPaTW2e/17+lFzOxRU1dEZ8wu3X6aQItRl1j3BboaeG"),  // "ED" is no key type
             "untrusted comment: k\n" + key_line + "\nmore\n",             // trailing lines
         })
        EXPECT_FALSE(parse_public_key_file(bad)) << bad;
    EXPECT_FALSE(parse_public_key_base64("not base64!"));

    const std::string sig_line =
        "RUTRHVPyzZOpDjBC4NqvQWkKziXzlqv/UDeKtFW4tAiEGizO5CAsAqj71BLCEkbTcUE18Y7t1Bk48eqxNXE57dN3EQozhWY3egE=";
    const std::string global = "092ubd4OGhnruhlKHocUJvQ5bmdPAZc+lntoY19z6tQuzFf9HewR4D1ZTls5xWf1DXj6dnwipK6imDeRSTJ0Cg==";
    auto good = parse_signature("untrusted comment: s\n" + sig_line + "\ntrusted comment: tc\n" + global + "\n");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->trusted_comment, "tc");
    // Cutting four characters removes one whole base64 group, so the text still decodes but three
    // bytes short: 71 instead of 74 for the signature line, 61 instead of 64 for the global one.
    for (const std::string& bad : {
             "untrusted comment: s\n" + sig_line + "\ntrusted comment: tc\n",                 // no global signature
             "untrusted comment: s\n" + sig_line + "\ncomment: tc\n" + global,                // not a trusted comment
             "untrusted comment: s\n" + sig_line.substr(4) + "\ntrusted comment: tc\n" + global,
             "untrusted comment: s\n" + sig_line + "\ntrusted comment: tc\n" + global.substr(4),
             "untrusted comment: s\nRVj" + sig_line.substr(3) + "\ntrusted comment: tc\n" + global,  // "EX"
         })
        EXPECT_FALSE(parse_signature(bad)) << bad;
}

TEST(Minisign, AnotherKeysSignatureNamesBothKeys) {
    PublicKey key;
    key.key_id = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    Signature sig;
    sig.key_id = {1, 0, 0, 0, 0, 0, 0, 0};
    // Ids are printed last byte first, so 10 32 .. FE reads FEDCBA9876543210. The expected text
    // also pins that the ids are compared before the signature is tried.
    EXPECT_EQ(verify(key, sig, {}),
              "the signature was made with key 0000000000000001, not with the update key FEDCBA9876543210");
}

}  // namespace
}  // namespace velmora::native::minisign
