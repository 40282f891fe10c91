// The stream a scheme response's body is read from by WebKit.
#pragma once

#include <gio/gio.h>

namespace velmora::native {

// The most a read of a body stream gives. WebKit passes a scheme's body to the web
// process one read at a time, a message per read; a message above about 4 KiB does not
// go through the socket but through shared memory made, mapped and unmapped for it
// alone, which costs far more per message than the copy it saves (under a hypervisor,
// each unmapping interrupts every core the web process runs on). WebKit asks for 8 KiB
// at a time; a shorter read is an ordinary answer to that.
inline constexpr gsize kBodyPiece = 4000;

// A stream of `bytes` (referenced, not copied) in reads of at most kBodyPiece bytes.
GInputStream* body_stream_new(GBytes* bytes);

}  // namespace velmora::native
