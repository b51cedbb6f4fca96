// The frame: header, banners, the three columns and the toast.

import { useEffect, useState } from 'preact/hooks';
import { DeckGrid } from './grid';
import { EmptyInspector, Inspector } from './inspector';
import { Library } from './library';
import { obsBanner, obsConnection, type ObsInfo } from './model/obs';
import type { Deck, Profile } from './model/profile';
import { errorText, type Store } from './model/store';

export const HINT =
  "Click a key to edit it, drag an action or a page's tab onto a key, or drag one key onto another to swap them. " +
  'The right-hand screens have no buttons, so they take pictures, titles and the page number.';
const OBS_POLL_MS = 3000;

function useStore(store: Store): void {
  const [, setTick] = useState(0);
  useEffect(() => store.subscribe(() => setTick((n) => n + 1)), [store]);
}

export function App(props: { store: Store }) {
  const { store } = props;
  useStore(store);
  const { overview, profile, page, selected, toast } = store.state;
  if (!overview) {
    return (
      <>
        <div class="starting">Starting…</div>
        {toast && <div class="toast" role="alert">{toast}</div>}
      </>
    );
  }
  const deck = store.deck;
  const current = profile?.pages[page];
  return (
    <div class="app">
      <Header store={store} deck={deck} />
      <Banners store={store} profile={profile} page={page} />
      <div class="body">
        <Rail store={store} deck={deck} />
        <main class="center">
          {deck && profile && current ? (
            <>
              <h1 class="profile-name">{profile.name}</h1>
              <DeckGrid store={store} deck={deck} />
              <p class="hint muted">{HINT}</p>
              <Library store={store} deck={deck} />
            </>
          ) : (
            <div class="empty-state muted">{deck ? 'No profile for this deck yet.' : 'No deck'}</div>
          )}
        </main>
        <aside class="inspector" aria-label="Key settings">
          {deck && profile && current && selected !== null ? (
            <Inspector key={`${profile.name}|${page}|${selected}`} store={store} deck={deck} profile={profile} pos={selected} />
          ) : (
            <EmptyInspector />
          )}
        </aside>
      </div>
      {toast && <div class="toast" role="alert">{toast}</div>}
    </div>
  );
}

function BrandMark() {
  const keys = [16, 37].flatMap((y) => [12, 26.5, 41].map((x) => [x, y] as const));
  return (
    <svg class="brand-mark" viewBox="0 0 64 64" width="22" height="22" aria-hidden="true">
      <rect x="2" y="2" width="60" height="60" rx="15" fill="#1D2129" />
      {keys.map(([x, y], i) => (
        <rect key={i} x={x} y={y} width="11" height="11" rx="3" fill={i === 0 ? '#F0504A' : '#5B626D'} />
      ))}
    </svg>
  );
}

function Header(props: { store: Store; deck: Deck | null }) {
  const { store, deck } = props;
  return (
    <header class="top">
      <BrandMark />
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

function useObsPoller(store: Store, on: string | null): ObsInfo | null {
  const [answer, setAnswer] = useState<ObsInfo | null>(null);
  useEffect(() => {
    setAnswer(null);
    if (on === null) return;
    let live = true;
    const poll = () =>
      store.bridge.call('obs_info', { on }).then((a) => live && setAnswer(a as ObsInfo), () => {});
    void poll();
    const timer = setInterval(poll, OBS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [on]);
  return answer;
}

function Banners(props: { store: Store; profile: Profile | null; page: number }) {
  const { store, profile, page } = props;
  const banner = obsBanner(useObsPoller(store, obsConnection(profile, page)), false);
  const streamDock = store.state.overview?.streamDock ?? null;
  return (
    <>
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
        </div>
      )}
    </>
  );
}

function Rail(props: { store: Store; deck: Deck | null }) {
  const { store, deck } = props;
  const overview = store.state.overview!;
  const open = store.state.profile?.name ?? null;
  return (
    <nav class="rail" aria-label="Decks and profiles">
      <section>
        <h2>Decks</h2>
        {overview.devices.map((d) => (
          <button
            type="button"
            key={d.id}
            class="rail-item"
            aria-pressed={d.id === deck?.id}
            onClick={() => void store.selectDeck(d.id)}
          >
            <span class={d.connected ? 'dot on' : 'dot'} aria-hidden="true" />
            {d.name}
          </button>
        ))}
      </section>
      {deck && (
        <section>
          <h2>Profiles</h2>
          {overview.profiles.filter((p) => p.device === deck.id).map((p) => (
            <button
              type="button"
              key={p.name}
              class="rail-item"
              aria-pressed={p.name === open}
              onClick={() => void store.openProfile(p.name)}
            >
              {p.name}
            </button>
          ))}
        </section>
      )}
      {overview.errors.length > 0 && (
        <section>
          <h2>Couldn't read</h2>
          {overview.errors.map((e) => <p class="bad small" key={e}>{e}</p>)}
        </section>
      )}
      <p class="muted small">Corvanel {overview.version}</p>
    </nav>
  );
}
