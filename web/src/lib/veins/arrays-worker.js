// Makes, beside the thread that builds a compact answer of the predicted veins and that
// made this one (veins-worker.js), some of the arrays that it fills: asked with {read,
// veins}, it writes through fresh arrays for that many veins and hands each back as soon
// as it is ready, as {read, name, array} (compact-veins.js, `arraysAhead`). The first
// write to fresh memory costs more than building the values in it; on two threads, it
// takes half as long before the bytes can be built.

import { arraysAhead } from './compact-veins.js';

onmessage = ({ data }) => {
  const { read, veins } = data;
  try {
    for (const [name, array] of arraysAhead(veins)) postMessage({ read, name, array }, [array.buffer]);
  } catch {
    // Arrays that could not be had: the builder makes them itself.
  }
};
