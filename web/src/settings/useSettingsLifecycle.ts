// The settings window's part of the exit handshake: it saves what is queued and
// answers the core, for a quit, an update installation or its own close.

import { useCallback, useEffect, useRef, useState } from "react";
import type { PageBridge, UnlistenFn } from "../bridge/bridge";
import { EVENTS } from "../bridge/events";
import { appendedText } from "../messages";

export type FinishAction = "close" | "quit" | "install";

const GENERATION_MISSING = "Lifecycle generation is missing";
const FINISH_FAILED = "Could not finish saving settings";
const CANCEL_FAILED = ". Could not cancel the pending lifecycle action: ";
const CANCEL_FAILED_UNKNOWN = "unknown lifecycle cancellation error";
const INIT_FAILED = "Could not initialize settings lifecycle handling";

function generationOf(payload: unknown): number | undefined {
  const generation = (payload as { generation?: unknown } | null)?.generation;
  return typeof generation === "number" ? generation : undefined;
}

function errorObjectMessage(error: unknown): string | undefined {
  return error instanceof Error && error.message !== "" ? error.message : undefined;
}

export interface SettingsLifecycle {
  finishing: boolean;
  finishSettingsWindow: (action: FinishAction, generation?: number) => Promise<void>;
}

export function useSettingsLifecycle(
  bridge: PageBridge,
  flush: () => Promise<void>,
  showError: (message: string) => void,
): SettingsLifecycle {
  const [finishing, setFinishing] = useState(false);
  // The running finish: 0 for none, else a number that tells one run from the next.
  const runningRef = useRef(0);
  const runsRef = useRef(0);
  const pendingGenerationRef = useRef<number | undefined>(undefined);
  const closeAllowedRef = useRef(false);
  // The running finish is a close; it waits on whatever phase the core is in.
  const closingRef = useRef(false);

  const release = useCallback(() => {
    pendingGenerationRef.current = undefined;
    closeAllowedRef.current = false;
    runningRef.current = 0;
    closingRef.current = false;
    setFinishing(false);
  }, []);

  const finishSettingsWindow = useCallback(
    async (action: FinishAction, generation?: number) => {
      const closing = action === "close";
      if (!closing && generation === undefined) {
        showError(GENERATION_MISSING);
        return;
      }
      if (runningRef.current !== 0) {
        if (!closing) pendingGenerationRef.current = generation;
        return;
      }
      const run = ++runsRef.current;
      const stillRunning = () => runningRef.current === run;
      runningRef.current = run;
      closingRef.current = closing;
      if (!closing) pendingGenerationRef.current = generation;
      setFinishing(true);

      let answered: number | undefined = generation;
      try {
        await flush();
        if (closing) {
          closeAllowedRef.current = true;
          await bridge.finishSettings("close");
          return;
        }
        // A newer request that arrived while saving retargets the running
        // finish; answering only the older generation would leave the new
        // phase waiting for this window for ever.
        for (;;) {
          answered = pendingGenerationRef.current;
          if (answered === undefined || !stillRunning()) return;
          await bridge.finishSettings(action, answered);
          if (pendingGenerationRef.current === answered || !stillRunning()) return;
        }
      } catch (error) {
        let message = errorObjectMessage(error) ?? FINISH_FAILED;
        if (!closing) {
          try {
            await bridge.cancelLifecycle(answered);
          } catch (cancelError) {
            message += CANCEL_FAILED + appendedText(cancelError, CANCEL_FAILED_UNKNOWN);
          }
        }
        if (stillRunning() && (closing || pendingGenerationRef.current === answered)) {
          release();
          showError(message);
        }
      }
    },
    [bridge, flush, showError, release],
  );

  // Registered once; reads the latest callbacks through a ref.
  const latest = useRef({ finishSettingsWindow, release });
  latest.current = { finishSettingsWindow, release };

  useEffect(() => {
    let active = true;
    const registered: UnlistenFn[] = [];
    const keep = (off: UnlistenFn) => {
      if (active) registered.push(off);
      else off();
      return active;
    };
    (async () => {
      try {
        const requests: Array<[string, FinishAction]> = [
          [EVENTS.requestQuit, "quit"],
          [EVENTS.requestUpdateInstall, "install"],
        ];
        for (const [event, action] of requests) {
          const off = await bridge.listen(event, ({ payload }) => {
            void latest.current.finishSettingsWindow(action, generationOf(payload));
          });
          if (!keep(off)) return;
        }
        const offCancelled = await bridge.listen(EVENTS.lifecycleCancelled, ({ payload }) => {
          const generation = generationOf(payload);
          if (generation === undefined) return;
          // A close sets no generation of its own: any cancelled phase frees it, or the
          // undecorated window could never be closed.
          const waitedOn =
            generation === pendingGenerationRef.current || (closingRef.current && runningRef.current !== 0);
          if (waitedOn) latest.current.release();
        });
        if (!keep(offCancelled)) return;
        const offClose = await bridge.onCloseRequested((request) => {
          if (closeAllowedRef.current) return;
          request.preventDefault();
          void latest.current.finishSettingsWindow("close");
        });
        if (!keep(offClose)) return;
        await bridge.settingsReady();
      } catch (error) {
        if (active) showError(errorObjectMessage(error) ?? INIT_FAILED);
      }
    })();
    return () => {
      active = false;
      for (const off of registered.splice(0)) off();
    };
  }, [bridge, showError]);

  return { finishing, finishSettingsWindow };
}
