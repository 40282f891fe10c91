// Test-only: a loopback HTTPS server and the test authority it is certified by, so the
// updater's transfers can be tried end to end without reaching any network.
//
// The authority is made on the spot: an Ed25519 CA certificate and a server certificate
// for 127.0.0.1 and localhost signed by it (written as DER by hand, signed with
// libsodium). Only code that is handed `ca_pem` trusts it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing {

struct TestAuthority {
    std::string ca_pem;      // the CA certificate, for the client to trust
    std::string server_pem;  // the server's certificate followed by its private key
};

// A fresh CA and server certificate, valid from an hour ago for two days.
TestAuthority make_test_authority();

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Content-Length sent; by default the body's size. Left out entirely when
    // `close_delimited` is set (the body then ends when the connection closes).
    std::optional<std::uint64_t> content_length;
    bool close_delimited = false;
    // Close the connection after this many body bytes.
    std::optional<std::size_t> cut_after;
    // Wait this long before answering (the wait ends early when the server stops).
    int stall_ms = 0;
    // Send the body `trickle_bytes` at a time, one piece every `trickle_every_ms`.
    std::size_t trickle_bytes = 0;
    int trickle_every_ms = 0;

    static Response with_body(std::string body, int status = 200) {
        Response r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Response redirect(int status, std::string location) {
        Response r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        return r;
    }
    Response announcing(std::uint64_t length) const {
        Response r = *this;
        r.content_length = length;
        return r;
    }
    Response until_close() const {
        Response r = *this;
        r.close_delimited = true;
        return r;
    }
    Response cut(std::size_t bytes) const {
        Response r = *this;
        r.cut_after = bytes;
        return r;
    }
    Response stalling(int ms) const {
        Response r = *this;
        r.stall_ms = ms;
        return r;
    }
    Response trickling(std::size_t bytes, int every_ms) const {
        Response r = *this;
        r.trickle_bytes = bytes;
        r.trickle_every_ms = every_ms;
        return r;
    }
};

class HttpsServer {
public:
    // `handler` gets the request path (with its query) and answers it; it runs on the
    // server's own thread, one connection after another.
    using Handler = std::function<Response(const std::string& path)>;

    HttpsServer(const TestAuthority& authority, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    unsigned port() const;
    // "https://127.0.0.1:PORT"
    std::string origin() const;
    // Requests answered so far.
    int requests() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
