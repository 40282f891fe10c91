/*
 * Checks that a body stream gives its bytes complete and in order, in reads no longer than
 * kBodyPiece. The same loop runs with plain reads and with asynchronous ones driven by a main
 * loop, because both must obey the limit. A second test makes sure that a smaller request keeps
 * its own size.
 */
#include "body_stream.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora::native {
namespace {

// The product alone repeats every 256 bytes; the shifted term adds 1 every 512, so byte 0 is 0 and
// byte 512 is 1. Pieces lost or swapped therefore show up.
std::string numbered_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
    return s;
}

GInputStream* stream_of(const std::string& text) {
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    GInputStream* stream = body_stream_new(bytes);
    // The stream holds its own reference, so after this it alone keeps the bytes alive.
    g_bytes_unref(bytes);
    return stream;
}

// WebKit reads a response body asynchronously, 8 KiB asked at a time.
struct AsyncRead {
    GMainLoop* loop;
    // A value no read returns: failure is -1 and success is zero or more.
    gssize got = -2;
};

// Makes one asynchronous read look synchronous. The callback gets the address of a local, which
// stays valid because the loop runs until the callback quits it.
gssize read_async_once(GInputStream* stream, char* buffer, gsize count) {
    AsyncRead r{g_main_loop_new(nullptr, FALSE)};
    g_input_stream_read_async(stream, buffer, count, G_PRIORITY_DEFAULT, nullptr,
                              [](GObject* source, GAsyncResult* result, gpointer data) {
                                  auto* r = static_cast<AsyncRead*>(data);
                                  r->got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
                                  g_main_loop_quit(r->loop);
                              },
                              &r);
    g_main_loop_run(r.loop);
    g_main_loop_unref(r.loop);
    return r.got;
}

TEST(BodyStream, GivesEveryByteInOrderInPiecesSmallEnoughForTheSocket) {
    // The sizes sit around the limit: 4001 bytes come as 4000 and 1, and 100003 as 25 full pieces
    // and one of 3.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBodyPiece, kBodyPiece + 1, std::size_t{100003}}) {
        const std::string body = numbered_bytes(size);
        for (bool async : {false, true}) {
            GInputStream* stream = stream_of(body);
            std::string read;
            char buffer[8192];
            for (;;) {
                const gssize got = async ? read_async_once(stream, buffer, sizeof buffer)
                                         : g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
                ASSERT_GE(got, 0) << "size " << size;
                // Zero marks the end of the stream; an empty body gives it on the first read.
                if (got == 0) break;
                EXPECT_LE(static_cast<gsize>(got), kBodyPiece) << "size " << size;
                // Short only at the end.
                if (read.size() + static_cast<gsize>(got) < body.size()) {
                    EXPECT_EQ(static_cast<gsize>(got), kBodyPiece);
                }
                read.append(buffer, static_cast<std::size_t>(got));
            }
            EXPECT_EQ(read, body) << "size " << size << (async ? ", read asynchronously" : "");
            g_object_unref(stream);
        }
    }
}

TEST(BodyStream, ASmallerReadIsNotWidened) {
    const std::string body = numbered_bytes(3 * kBodyPiece);
    GInputStream* stream = stream_of(body);
    char buffer[100];
    // The limit is a minimum of both sizes, so min(100, 4000) leaves the request at 100.
    EXPECT_EQ(g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr), 100);
    EXPECT_EQ(std::string(buffer, 100), body.substr(0, 100));
    g_object_unref(stream);
}

}  // namespace
}  // namespace velmora::native
