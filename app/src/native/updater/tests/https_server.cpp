/*
 * Builds a throwaway certificate chain and answers HTTPS requests with it. Small DER helpers nest
 * encoded strings into certificates, which are signed with libsodium and handed out as PEM; the
 * server loads its PEM through GIO. One thread accepts a connection, does the TLS handshake, reads
 * the request head, asks the handler for a Response and writes it with the delay, cut or announced
 * length it carries, then closes. Stopping reaches that thread in two ways: a flag under a mutex
 * ends timed waits, and a GCancellable ends blocking GIO calls.
 */
#include "https_server.h"

#include <gio/gio.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

namespace {

// --- DER, just enough for two certificates ----------------------------------------

std::string der(std::uint8_t tag, const std::string& content) {
    // Writes tag, length, content. A length below 128 is its own byte; longer ones start with 0x81
    // or 0x82, which says how many length bytes follow.
    std::string out(1, static_cast<char>(tag));
    std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n < 0x100) {
        out += '\x81';
        out += static_cast<char>(n);
    } else {
        // Two length bytes reach 65535, so contents must stay below 64 KiB. 300 bytes of content
        // give 82 01 2C.
        out += '\x82';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

std::string seq(std::initializer_list<std::string> parts) { return der(0x30, cat(parts)); }
std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int c : b) out += static_cast<char>(c);
    return out;
}
std::string oid(std::initializer_list<int> encoded) { return der(0x06, bytes(encoded)); }
std::string octets(const std::string& s) { return der(0x04, s); }
// The leading zero byte says that no bits of the last byte are unused.
std::string bits(const std::string& s) { return der(0x03, std::string(1, '\0') + s); }
// A named bit list (key usage): DER counts the unused trailing bits.
std::string named_bits(std::uint8_t b) {
    // Counts the zero bits at the low end: 0x06 has one, giving 03 02 01 06, and 0x80 has seven,
    // giving 03 02 07 80.
    int unused = 0;
    while (unused < 7 && !(b & (1u << unused))) ++unused;
    return der(0x03, bytes({unused, b}));
}
// A complete element, not just a value; DER allows only FF for true.
std::string boolean_true() { return bytes({0x01, 0x01, 0xFF}); }
// One content byte holds 0 to 127; with the top bit set it would read as a negative number.
std::string small_int(int v) { return der(0x02, std::string(1, static_cast<char>(v))); }

const std::string kEd25519 = seq({oid({0x2B, 0x65, 0x70})});

std::string name(const std::string& common_name) {
    // A name of a single common name as UTF8String. Clients match an issuer to the CA's subject by
    // this name, so both must be built from the same text.
    return seq({der(0x31, seq({oid({0x55, 0x04, 0x03}), der(0x0C, common_name)}))});
}

std::string two_digits(int v) {
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    return s.size() < 2 ? "0" + s : s;
}

std::string utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // UTCTime has a two-digit year: for 2031 tm_year is 131, written as 31. tm_mon counts from 0,
    // hence the + 1.
    return der(0x17, two_digits(tm.tm_year % 100) + two_digits(tm.tm_mon + 1) + two_digits(tm.tm_mday) +
                         two_digits(tm.tm_hour) + two_digits(tm.tm_min) + two_digits(tm.tm_sec) + "Z");
}

std::string extension(std::initializer_list<int> id, bool critical, const std::string& value) {
    // DER leaves out a field that has its default value, so the critical flag is written only when
    // true.
    return critical ? seq({oid(id), boolean_true(), octets(value)}) : seq({oid(id), octets(value)});
}

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    // Kept beside `sk` because the private key file stores this 32-byte seed, not libsodium's
    // 64-byte secret key.
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::string key_id() const {  // any stable 20 bytes name the key
        unsigned char h[20];
        crypto_generichash(h, sizeof h, pk, sizeof pk, nullptr, 0);
        return std::string(reinterpret_cast<const char*>(h), sizeof h);
    }
};

KeyPair new_key() {
    KeyPair k;
    randombytes_buf(k.seed, sizeof k.seed);
    crypto_sign_seed_keypair(k.pk, k.sk, k.seed);
    return k;
}

std::string certificate(int serial, const std::string& issuer, const std::string& subject, const KeyPair& subject_key,
                        const KeyPair& signer, const std::string& extensions) {
    const std::time_t now = std::time(nullptr);
    std::string spki = seq({kEd25519, bits(std::string(reinterpret_cast<const char*>(subject_key.pk), 32))});
    // The signed part. Tag A0 holds version 2, which means X.509 v3 and is needed for the
    // extensions under A3. The algorithm given here must equal the one repeated outside the signed
    // part.
    std::string tbs = seq({der(0xA0, small_int(2)), small_int(serial), kEd25519, name(issuer),
                           seq({utc_time(now - 3600), utc_time(now + 2 * 86400)}), name(subject), spki,
                           der(0xA3, der(0x30, extensions))});
    unsigned char sig[crypto_sign_BYTES];
    // Ed25519 signs these exact bytes, so the same `tbs` string has to go into the finished
    // certificate.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size(), signer.sk);
    return seq({tbs, kEd25519, bits(std::string(reinterpret_cast<const char*>(sig), sizeof sig))});
}

std::string pem(const char* label, const std::string& der_bytes) {
    std::string b64(sodium_base64_encoded_len(der_bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(der_bytes.data()),
                      der_bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);  // its NUL
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

std::string decimal(std::uint64_t v) {
    char buf[24];
    // 24 characters are enough: the largest 64-bit value has 20 digits.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

TestAuthority make_test_authority() {
    // Has to come before the first key is made. A result of 1 means it was already initialised, so
    // only a negative one is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    KeyPair ca = new_key();
    KeyPair server = new_key();
    const std::string ca_name = "Velmora Test Authority";
    std::string ca_ext = extension({0x55, 0x1D, 0x13}, true, seq({boolean_true()})) +         // CA
                         extension({0x55, 0x1D, 0x0F}, true, named_bits(0x06)) +           // certificate and CRL signing
                         extension({0x55, 0x1D, 0x0E}, false, octets(ca.key_id()));           // its key id
    // Not being a CA is the default, so that sequence stays empty. The last extension repeats the
    // CA's key id, which ties this certificate to its issuer.
    std::string server_ext =
        extension({0x55, 0x1D, 0x13}, true, seq({})) +                                          // not a CA
        extension({0x55, 0x1D, 0x0F}, true, named_bits(0x80)) +                              // digital signature
        extension({0x55, 0x1D, 0x25}, false, seq({oid({0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01})})) +  // server
        extension({0x55, 0x1D, 0x11}, false, seq({der(0x87, bytes({127, 0, 0, 1})), der(0x82, "localhost")})) +
        extension({0x55, 0x1D, 0x0E}, false, octets(server.key_id())) +
        extension({0x55, 0x1D, 0x23}, false, seq({der(0x80, ca.key_id())}));
    TestAuthority a;
    a.ca_pem = pem("CERTIFICATE", certificate(1, ca_name, ca_name, ca, ca, ca_ext));
    // The seed is wrapped twice: the inner octet string is the Ed25519 private key, the outer one
    // the PKCS#8 field around it, giving 04 22 04 20 and then the 32 bytes.
    std::string pkcs8 = seq({small_int(0), kEd25519, octets(octets(std::string(reinterpret_cast<const char*>(server.seed), 32)))});
    a.server_pem = pem("CERTIFICATE", certificate(2, ca_name, "127.0.0.1", server, ca, server_ext)) +
                   pem("PRIVATE KEY", pkcs8);
    sodium_memzero(ca.sk, sizeof ca.sk);
    return a;
}

// --- The server -----------------------------------------------------------------------

struct HttpsServer::Impl {
    Handler handler;
    GTlsCertificate* cert = nullptr;
    GSocketListener* listener = nullptr;
    GCancellable* cancel = nullptr;
    unsigned port = 0;
    // Atomic because requests() reads it from other threads while the server thread counts.
    std::atomic<int> answered{0};
    // Guards `stopping`, which `cv` announces.
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::thread thread;

    void run() {
        for (;;) {
            // Blocks until a client connects. A null result, from cancelling or from an accept
            // error, ends the thread.
            GSocketConnection* conn = g_socket_listener_accept(listener, nullptr, cancel, nullptr);
            if (!conn) return;
            serve(conn);
            g_object_unref(conn);
        }
    }

    void serve(GSocketConnection* conn) {
        // With one thread for everybody, a client that goes silent would hold up the next ones;
        // socket operations give up after 5 seconds.
        g_socket_set_timeout(g_socket_connection_get_socket(conn), 5);
        GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(conn), cert, nullptr);
        if (!tls) return;
        // A client that rejects the certificate fails here, so the handler is not called and the
        // request is not counted.
        if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), cancel, nullptr)) {
            if (auto path = read_request(tls)) answer(tls, handler(*path));
        }
        g_io_stream_close(tls, nullptr, nullptr);
        g_object_unref(tls);
    }

    std::optional<std::string> read_request(GIOStream* tls) {
        GInputStream* in = g_io_stream_get_input_stream(tls);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            // Checked before each read of up to 4096 bytes, so the head can pass 65536 by one read
            // but not grow without end.
            if (head.size() > 65536) return std::nullopt;
            gssize n = g_input_stream_read(in, buf, sizeof buf, cancel, nullptr);
            if (n <= 0) return std::nullopt;
            head.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = head.find(' ');
        // Passes a missing first space on, since npos + 1 would wrap to 0. "GET /a?b=1 HTTP/1.1"
        // has its spaces at 3 and 10 and yields "/a?b=1".
        auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return std::nullopt;
        return head.substr(sp1 + 1, sp2 - sp1 - 1);
    }

    // Waits `ms`; false when the server stops meanwhile.
    bool pause(int ms) {
        std::unique_lock lock(mu);
        // The condition is tested before waiting and after each wake-up, so a stop that came
        // earlier or a spurious wake-up is handled.
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
        return !stopping;
    }

    void answer(GIOStream* tls, const Response& r) {
        if (r.stall_ms > 0 && !pause(r.stall_ms)) return;
        std::string head = "HTTP/1.1 " + decimal(static_cast<std::uint64_t>(r.status)) + " " + reason_phrase(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        // An announced length may differ from what is sent, which lets a test play a transfer that
        // ends too soon.
        if (!r.close_delimited) head += "Content-Length: " + decimal(r.content_length.value_or(r.body.size())) + "\r\n";
        head += "Connection: close\r\n\r\n";
        std::size_t body = r.cut_after ? std::min(*r.cut_after, r.body.size()) : r.body.size();
        GOutputStream* out = g_io_stream_get_output_stream(tls);
        // Counted before the first byte goes out, so a client holding the answer finds it in
        // requests(). A stall ended by stopping is not counted.
        ++answered;
        if (!g_output_stream_write_all(out, head.data(), head.size(), nullptr, cancel, nullptr)) return;
        // At least 1, so the loop's step cannot be zero. A body of 10 with trickle_bytes 4 goes
        // out as 4, 4 and 2, with a pause before the second and third.
        const std::size_t piece = r.trickle_bytes > 0 ? r.trickle_bytes : std::max<std::size_t>(body, 1);
        // A trickle also ends once the client has gone: a write to a closed connection fails.
        for (std::size_t sent = 0; sent < body; sent += piece) {
            if (sent > 0 && !pause(r.trickle_every_ms)) return;
            if (!g_output_stream_write_all(out, r.body.data() + sent, std::min(piece, body - sent), nullptr, cancel,
                                           nullptr) ||
                !g_output_stream_flush(out, cancel, nullptr))
                return;
        }
    }
};

HttpsServer::HttpsServer(const TestAuthority& authority, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    GError* error = nullptr;
    impl_->cert = g_tls_certificate_new_from_pem(authority.server_pem.c_str(), -1, &error);
    if (!impl_->cert) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("the test certificate was refused: " + why);
    }
    impl_->listener = g_socket_listener_new();
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system pick a free one; `bound` brings back which.
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GSocketAddress* bound = nullptr;
    gboolean ok = g_socket_listener_add_address(impl_->listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                nullptr, &bound, &error);
    g_object_unref(address);
    if (!ok) {
        std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot listen on 127.0.0.1: " + why);
    }
    impl_->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    impl_->cancel = g_cancellable_new();
    // Started last, as run() uses the listener, certificate and cancellable set above. It captures
    // the Impl, which stays in place on the heap.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpsServer::~HttpsServer() {
    {
        // Setting the flag under the lock keeps pause() from missing the wake-up between testing
        // it and going to sleep.
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    g_cancellable_cancel(impl_->cancel);
    // Waits for a handler that is still running too. The GIO objects may be released only after
    // this, as the thread uses them until it ends.
    impl_->thread.join();
    g_socket_listener_close(impl_->listener);
    g_object_unref(impl_->listener);
    g_object_unref(impl_->cancel);
    g_object_unref(impl_->cert);
}

unsigned HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + decimal(impl_->port); }

int HttpsServer::requests() const { return impl_->answered.load(); }

}  // namespace velmora::testing
