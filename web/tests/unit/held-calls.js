// A fake invoke whose calls wait until the test answers them, so the order of the
// answers is the test's.

export function holdCalls(invokeMock) {
  const calls = [];
  invokeMock.mockReset();
  invokeMock.mockImplementation((cmd, args) => new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })));
  return {
    calls,
    /** Answers the oldest open call of `cmd` with a value, or rejects it. */
    answerNext(cmd, value, { reject = false } = {}) {
      const i = calls.findIndex((c) => c.cmd === cmd && !c.done);
      if (i < 0) throw new Error(`no open call of ${cmd}; calls: ${calls.map((c) => c.cmd).join(', ')}`);
      calls[i].done = true;
      if (reject) calls[i].reject(value);
      else calls[i].resolve(value);
    },
    sent: () => calls.map((c) => c.cmd),
    /** Forgets the calls so far. */
    clear: () => calls.splice(0),
  };
}

export const flush = () => new Promise((r) => setTimeout(r, 0));
