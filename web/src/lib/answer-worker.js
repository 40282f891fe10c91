// Reads a kept answer's bytes off the thread that made it (the page's, or the builder's of
// a compact answer, veins-worker.js): read on the page's own thread, the transfer could
// get no further than the stream's small buffer while the page was busy parsing.
//
// Asked with {read, address}; answers with the messages of answer-stream.js.

import { streamAnswer } from './answer-stream.js';

onmessage = (ev) => {
  streamAnswer(ev.data.read, ev.data.address, (data, transfer) => postMessage(data, transfer));
};
