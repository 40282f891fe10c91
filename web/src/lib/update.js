// The update flow's plug-in calls. The updater checks the feed, downloads, verifies
// and installs natively; the page only asks, and names an update by the `rid` the
// check answered.

import { invoke, errorText, Channel } from './bridge.js';

/**
 * The check's answer in a build without an update feed, which makes no network attempt:
 * not a failure, so the panel shows it dim rather than in the error colour.
 */
export const NO_FEED_TEXT = 'Updates are not set up for this build.';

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
 * Asks the updater whether a newer release exists. Answers { update, error, noFeed }:
 * the update description or null, the rejection's text or null, and whether this build
 * has no update feed at all.
 */
export async function checkUpdate() {
  try {
    const update = await invoke('plugin:updater|check', {});
    return { update: update ?? null, error: null, noFeed: false };
  } catch (err) {
    const text = errorText(err);
    if (text === NO_FEED_TEXT) return { update: null, error: null, noFeed: true };
    return { update: null, error: text, noFeed: false };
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
