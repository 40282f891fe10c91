#include "body_stream.h"

#include <algorithm>

namespace {

struct BodyStream {
    GMemoryInputStream parent;
};
struct BodyStreamClass {
    GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(BodyStream, body_stream, G_TYPE_MEMORY_INPUT_STREAM)

// Every read goes through here, the asynchronous ones included: a memory stream reads
// without blocking, which is how the asynchronous read takes its bytes.
gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    return G_INPUT_STREAM_CLASS(body_stream_parent_class)
        ->read_fn(stream, buffer, std::min(count, velmora::native::kBodyPiece), cancellable, error);
}

void body_stream_class_init(BodyStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = body_stream_read; }
void body_stream_init(BodyStream*) {}

}  // namespace

namespace velmora::native {

GInputStream* body_stream_new(GBytes* bytes) {
    GInputStream* stream = G_INPUT_STREAM(g_object_new(body_stream_get_type(), nullptr));
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), bytes);
    return stream;
}

}  // namespace velmora::native
