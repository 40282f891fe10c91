// The update flow's plug-in calls. The updater checks the feed, downloads, verifies
// and installs natively; the page only asks, and names an update by the `rid` the
// check answered.

import { invoke, errorText, Channel } from './bridge.js';

/** How long a restart that returned may take before the panel asks for one by hand. */
export const RESTART_HINT_MS = 5000;

/** Logs one progress message of a download, at information level. */
export function logProgress(message, log = console) {
  const event = message && typeof message === 'object' ? message.event : undefined;
  const data = message && typeof message === 'object' && message.data ? message.data : {};
  if (event === 'Started') log.info('update download started', data.contentLength);
  else if (event === 'Progress') log.info('update progress', data.chunkLength);
  else if (event === 'Finished') log.info('update download finished');
}

/**
 * Asks the updater whether a newer release exists. Answers { update, error }:
 * the update description or null, and the rejection's text or null.
 */
export async function checkUpdate() {
  try {
    const update = await invoke('plugin:updater|check', {});
    return { update: update ?? null, error: null };
  } catch (err) {
    return { update: null, error: errorText(err) };
  }
}

/**
 * Downloads, verifies and installs the update, then restarts the application.
 * Rejects when either call fails; resolves only when the restart call returned.
 */
export async function installAndRestart(update, log = console) {
  const onEvent = new Channel((message) => logProgress(message, log));
  await invoke('plugin:updater|download_and_install', { onEvent, rid: update.rid });
  await invoke('plugin:process|restart', {});
}
