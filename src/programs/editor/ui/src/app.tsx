// The frame: header, banners, the three columns and the toast.

import type { RefObject } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useObsInfo } from './controls';
import { DeckGrid } from './grid';
import { EmptyInspector, Inspector } from './inspector';
import { Library } from './library';
import { obsBanner, obsConnection, type ObsInfo } from './model/obs';
import { gridHint, type Deck } from './model/profile';
import { errorText, type Store } from './model/store';
import { mayTryAgain, unsavedSentence } from './model/unsaved';
import {
  EmptyState, FollowApps, ImportReport, PageTabs, ProfileBar, Rail, ThemeBar, Triggers, addObsPage,
} from './profiles';
import { SetupGuide } from './setup';
import { ThemeEditor } from './theme';

function useStore(store: Store): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    const off = store.subscribe(() => setTick((n) => n + 1));
    // Answers that came in before this subscription (effects run after the first paint)
    // would otherwise stay unseen until the next change.
    setTick((n) => n + 1);
    return off;
  }, [store]);
}

export function App(props: { store: Store }) {
  const { store } = props;
  useStore(store);
  const [obsWaiting, setObsWaiting] = useState(false);
  const { overview, profile, page, selected, toast, toasts, started, hidden } = store.state;
  // Each toast a new element, so one that says the same again is told again.
  const toastShown = toast && <div key={toasts} class="toast" role="alert">{toast}</div>;
  const obsOn = obsWaiting ? '' : obsConnection(profile, page);
  const obsAnswer = useObsInfo<ObsInfo>(store.bridge, obsOn, hidden);
  // Another key opens at the top of the right column, its action in view. Opening a profile or
  // a page clears the selection, so the key's place says which key it is; the profile's name
  // would change it with every letter typed into it.
  const side = useRef<HTMLElement>(null);
  const centre = useRef<HTMLElement>(null);
  // The library draws the same whatever else changes: it reads the page's state only when used.
  const library = useMemo(() => <Library store={store} />, [store]);
  const shownKey = `${page}|${selected ?? ''}`;
  useLayoutEffect(() => {
    if (!side.current) return;
    // A new panel: no room is kept above it for a banner that went.
    setSpare(side.current, 0);
    side.current.scrollTop = 0;
  }, [shownKey]);
  useEffect(() => {
    if (obsWaiting && obsAnswer?.connected && store.deck) {
      setObsWaiting(false);
      addObsPage(store, store.deck, obsAnswer);
    }
  }, [obsWaiting, obsAnswer]);
  if (!overview || !started) {
    return (
      <>
        <div class="starting">Starting…</div>
        {toastShown}
      </>
    );
  }
  const deck = store.deck;
  const current = profile?.pages[page];
  const editing = store.state.theme;
  const themeRec = editing ? overview.themes.find((t) => t.name.toLowerCase() === editing.name.toLowerCase()) : undefined;
  const obsWait = {
    waiting: obsWaiting,
    start: () => {
      store.bridge.call('obs_info', { on: '' }).then((a) => {
        const answer = a as ObsInfo;
        if (answer.connected && store.deck) addObsPage(store, store.deck, answer);
        else setObsWaiting(true);
      }, (e: unknown) => store.showToast(errorText(e)));
    },
  };
  return (
    <div class="app">
      <Header store={store} deck={deck} />
      <div class="body">
        <Rail store={store} deck={deck} />
        <Banners store={store} answer={obsAnswer} waiting={obsWaiting} onCancel={() => setObsWaiting(false)} columns={[centre, side]} />
        <main class="center" ref={centre}>
          <div class="center-content">
            {deck && profile && current ? (
              <>
                {/* Drawn afresh for another profile: a field of the one left takes its late keys there. */}
                <ProfileBar key={store.opening} store={store} profile={profile} deck={deck} />
                <ThemeBar store={store} profile={profile} />
                <FollowApps store={store} profile={profile} />
                <Triggers key={store.opening} store={store} profile={profile} />
                <PageTabs store={store} profile={profile} deck={deck} obsWait={obsWait} />
                <DeckGrid store={store} deck={deck} />
                <p class="hint muted">{gridHint(deck)}</p>
                {library}
              </>
            ) : (
              <EmptyState store={store} deck={deck} />
            )}
          </div>
        </main>
        <aside class="inspector" ref={side} aria-label={themeRec ? 'Theme' : 'Key settings'}>
          {themeRec && editing ? (
            <ThemeEditor key={themeRec.name} store={store} theme={themeRec} focus={editing.focus} />
          ) : deck && profile && current && selected !== null ? (
            <Inspector key={shownKey} store={store} deck={deck} profile={profile} pos={selected} />
          ) : (
            <EmptyInspector />
          )}
        </aside>
      </div>
      {store.state.guide && (
        <SetupGuide store={store} onClose={() => {
          store.set({ guide: false });
          void store.bridge.call('unknown_decks').then((u) => store.set({ unknownDecks: u as never }), () => {});
        }} />
      )}
      <ImportReport store={store} />
      {toastShown}
    </div>
  );
}

/** The brand mark, made once: a redraw of the header passes it by. */
const BRAND_MARK = (
  <svg class="brand-mark" viewBox="0 0 64 64" width="22" height="22" aria-hidden="true">
    <rect x="2" y="2" width="60" height="60" rx="15" fill="#1D2129" />
    {[16, 37].flatMap((y) => [12, 26.5, 41].map((x) => [x, y] as const)).map(([x, y], i) => (
      <rect key={i} x={x} y={y} width="11" height="11" rx="3" fill={i === 0 ? '#F0504A' : '#5B626D'} />
    ))}
  </svg>
);

/**
 * A banner that comes or goes moves nothing under the pointer. The banners' band, above the
 * centre and the right column, takes room only while a banner shows; when its room changes,
 * the two columns scroll by as much, so what they show stays where it was on the screen, and
 * while a banner shows each can scroll that far (`--band` lengthens their content by it). A
 * column too near its top to scroll back when the band gives its room back keeps the rest as
 * room above its content (`--spare`), until the column is scrolled down or the band comes again.
 */
function useBandKeepsPlace(band: RefObject<HTMLDivElement | null>, columns: RefObject<HTMLElement | null>[]): void {
  useLayoutEffect(() => {
    const el = band.current;
    const frame = el?.parentElement;
    if (!el || !frame) return;
    let room = el.offsetHeight;
    frame.style.setProperty('--band', `${room}px`);
    const observer = new ResizeObserver(() => {
      const now = el.offsetHeight;
      if (now === room) return;
      const moved = now - room;
      room = now;
      frame.style.setProperty('--band', `${now}px`);
      for (const column of columns) {
        const c = column.current;
        if (!c) continue;
        const kept = spareOf(c);
        if (moved > 0) {
          // The band's room comes from the room kept above the content first, then from the scroll.
          const taken = Math.min(kept, moved);
          setSpare(c, kept - taken);
          c.scrollTop += moved - taken;
        } else {
          const back = Math.min(c.scrollTop, -moved);
          setSpare(c, kept - moved - back);
          c.scrollTop -= back;
        }
      }
    });
    observer.observe(el);
    // Scrolled down, a column lets the room above its content go as far as it scrolled.
    const scrolled = (e: Event) => {
      const c = e.currentTarget as HTMLElement;
      const gone = Math.min(spareOf(c), c.scrollTop);
      if (gone <= 0) return;
      setSpare(c, spareOf(c) - gone);
      c.scrollTop -= gone;
    };
    const shown = columns.map((c) => c.current).filter((c) => c !== null);
    for (const c of shown) c.addEventListener('scroll', scrolled);
    return () => {
      observer.disconnect();
      for (const c of shown) c.removeEventListener('scroll', scrolled);
    };
  }, []);
}

function spareOf(column: HTMLElement): number {
  return parseFloat(column.style.getPropertyValue('--spare')) || 0;
}

function setSpare(column: HTMLElement, px: number): void {
  if (px > 0) column.style.setProperty('--spare', `${px}px`);
  else column.style.removeProperty('--spare');
}

function Header(props: { store: Store; deck: Deck | null }) {
  const { store, deck } = props;
  return (
    <header class="top">
      {BRAND_MARK}
      <span class="brand">Corvanel</span>
      {deck && (
        <span class="deck-state">
          <span class={deck.connected ? 'dot on' : 'dot'} aria-hidden="true" />
          {deck.name} {deck.connected ? 'connected' : 'not plugged in'}
        </span>
      )}
      <span class="gap" />
      <label class="brightness">
        Brightness
        <input
          type="range"
          min={5}
          max={100}
          value={store.state.brightness}
          onInput={(e) => store.moveBrightness(Number((e.target as HTMLInputElement).value))}
        />
        <span class="mono">{store.state.brightness}%</span>
      </label>
    </header>
  );
}

function Banners(props: {
  store: Store; answer: ObsInfo | null; waiting: boolean; onCancel: () => void; columns: RefObject<HTMLElement | null>[];
}) {
  const { store } = props;
  const band = useRef<HTMLDivElement>(null);
  useBandKeepsPlace(band, props.columns);
  const banner = obsBanner(props.answer, props.waiting);
  const streamDock = store.state.overview?.streamDock ?? null;
  const { refused, lost } = store.state;
  return (
    <div class="banners" ref={band}>
      {refused !== null && (
        <div class="banner unsaved" role="status">
          <span>{unsavedSentence(refused)}</span>
          {mayTryAgain(refused.error) && (
            <button type="button" onClick={() => void store.savePending(false)}>Try again</button>
          )}
        </div>
      )}
      {lost.map((l) => (
        <div class="banner lost" role="alert" key={l.id}>
          <span>
            {l.text}
            {/* The whole of what was typed, in a field of its own, to copy and type again. */}
            {l.typed !== '' && (
              <details class="lost-text">
                <summary>Show what you typed</summary>
                <textarea readOnly aria-label="What you typed" spellcheck={false}
                  rows={Math.min(4, l.typed.split('\n').length)} value={l.typed} />
              </details>
            )}
          </span>
          <button type="button" aria-label="Dismiss" title="Dismiss" onClick={() => store.dismissLost(l.id)}>✕</button>
        </div>
      ))}
      {streamDock !== null && (
        <div class="banner" role="status">
          <span>Stream Dock is also running and drawing on your deck.</span>
          <button type="button" class="primary" onClick={() => store.bridge.call('quit_stream_dock').catch(() => {})}>
            Quit Stream Dock
          </button>
        </div>
      )}
      {banner && (
        <div class="banner" role="status">
          <span>{banner.text}</span>
          {banner.offerStart && (
            <button
              type="button"
              class="primary"
              onClick={() => store.bridge.call('start_obs').catch((e: unknown) => store.showToast(errorText(e)))}
            >
              Start OBS
            </button>
          )}
          {props.waiting && <button type="button" onClick={props.onCancel}>Cancel</button>}
        </div>
      )}
    </div>
  );
}
