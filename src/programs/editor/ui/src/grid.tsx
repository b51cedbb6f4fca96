// The deck as a grid of slots with its knobs under it: selection, drag and drop, the key menu
// and the clipboard keys.

import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ContextMenu, type MenuItem } from './controls';
import { actionType, isDeckOnly, labelOf, type Json } from './model/catalogue';
import { clearKey, openPage, paste, putAction, swap } from './model/edits';
import {
  KNOB_BASE, gridPositions, hasScreen, isPlainButton, isScreenOnly, knobPartName, slotName, type Deck, type Key,
} from './model/profile';
import type { Store } from './model/store';

export const DRAG_PAGE = 'text/x-corvanel-page';
export const DRAG_KEY = 'text/x-corvanel-key';
export const DRAG_ACTION = 'text/x-corvanel-action';

export function slotText(key: Key | undefined): string {
  if (!key) return 'Empty';
  if (typeof key['title'] === 'string' && key['title'] !== '') return key['title'];
  const label = labelOf(key['action']);
  if (label) return label;
  if (actionType(key['action']) === 'unsupported') return 'Not supported yet';
  return 'Empty';
}

export function testPress(store: Store, action: Json | undefined): Promise<unknown> {
  return store.bridge.call('test_action', { action }).catch(() => null);
}

/** Copy, cut, clear and paste on one position of the current page. */
export function keyCommands(store: Store, deck: Deck, pos: number) {
  const { profile, page } = store.state;
  const key = profile?.pages[page]?.keys?.[String(pos)];
  return {
    key,
    copy: () => store.copy(key),
    cut: () => {
      if (!key || !profile) return;
      store.copy(key);
      store.apply(clearKey(profile, page, pos));
    },
    clear: () => profile && store.apply(clearKey(profile, page, pos)),
    paste: () => profile && store.apply(paste(profile, page, deck, pos, store.state.clipboard)),
    test: () => key?.['action'] && !isDeckOnly(key['action']) && void testPress(store, key['action']),
  };
}

/** The side of a grid slot on the page: the deck's key size, made a little smaller. */
function slotSide(deck: Deck, pos: number): number {
  return Math.round((deck.sizes[pos] ?? 95) * 0.92);
}

/** The smallest side a slot is given to fit the centre; below it the centre scrolls. */
const SMALLEST_SLOT = 32;

/**
 * How much the grid's slots are made smaller so that the whole deck fits the width of `wrap`
 * (1 where it fits as it is): a narrow window shows every key beside the key settings.
 */
function useFit(wrap: { current: HTMLElement | null }, deckBox: { current: HTMLElement | null }, deck: Deck): number {
  /** The room across, and what the deck takes besides its slots: its edges, and each gap between two columns. */
  const [room, setRoom] = useState<{ width: number; edges: number; gap: number } | null>(null);
  useLayoutEffect(() => {
    const el = wrap.current;
    const box = deckBox.current;
    if (!el || !box || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const style = getComputedStyle(box);
      const px = (v: string) => parseFloat(v) || 0;
      const edges = px(style.paddingLeft) + px(style.paddingRight) + px(style.borderLeftWidth) + px(style.borderRightWidth);
      setRoom({ width: el.clientWidth, edges, gap: px(style.columnGap) });
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  if (room === null) return 1;
  // Each column is as wide as its widest slot.
  let slots = 0;
  for (let c = 0; c < deck.cols; c++) {
    slots += Math.max(0, ...Array.from({ length: deck.rows }, (_, r) => slotSide(deck, r * deck.cols + c)));
  }
  const free = room.width - room.edges - (deck.cols - 1) * room.gap;
  return slots > 0 ? Math.min(1, free / slots) : 1;
}

export function DeckGrid(props: { store: Store; deck: Deck }) {
  const { store, deck } = props;
  const [menu, setMenu] = useState<{ pos: number; x: number; y: number } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const knobs = Array.from({ length: deck.knobs }, (_, k) => k);
  const wrap = useRef<HTMLDivElement>(null);
  const deckBox = useRef<HTMLDivElement>(null);
  const fit = useFit(wrap, deckBox, deck);

  const menuItems = (pos: number): MenuItem[] => {
    const c = keyCommands(store, deck, pos);
    const action = c.key?.['action'];
    return [
      { label: 'Copy', hint: 'Ctrl+C', disabled: !c.key, run: c.copy },
      { label: 'Cut', hint: 'Ctrl+X', disabled: !c.key, run: c.cut },
      { label: 'Paste', hint: 'Ctrl+V', disabled: !store.state.clipboard, run: c.paste },
      { label: 'Test press', disabled: !action || isDeckOnly(action), run: c.test },
      { label: 'Clear key', danger: true, separator: true, disabled: !c.key, run: c.clear },
    ];
  };

  return (
    <div class="deck-wrap" ref={wrap}>
      <div class="deck" ref={deckBox} style={{ gridTemplateColumns: `repeat(${deck.cols}, auto)` }}>
        {gridPositions(deck).map((pos) => (
          <Slot key={pos} store={store} deck={deck} pos={pos} fit={fit} onMenu={(x, y) => setMenu({ pos, x, y })} />
        ))}
      </div>
      {knobs.length > 0 && (
        <div class="knobs">
          {knobs.map((k) => (
            <div class="knob" key={k} role="group" aria-label={`Knob ${k + 1}`} title={`Knob ${k + 1}`}>
              <span class="knob-label">Knob {k + 1}</span>
              <div class="knob-slots">
                {[0, 1, 2].map((part) => {
                  const pos = KNOB_BASE + 3 * k + part;
                  return <Slot key={pos} store={store} deck={deck} pos={pos} fit={1} onMenu={(x, y) => setMenu({ pos, x, y })} />;
                })}
              </div>
            </div>
          ))}
        </div>
      )}
      {menu && <ContextMenu x={menu.x} y={menu.y} label="Key" items={menuItems(menu.pos)} onClose={closeMenu} />}
    </div>
  );
}

function Slot(props: { store: Store; deck: Deck; pos: number; fit: number; onMenu: (x: number, y: number) => void }) {
  const { store, deck, pos, fit, onMenu } = props;
  const [over, setOver] = useState(false);
  const { profile, page, selected, pictures } = store.state;
  const key = profile?.pages[page]?.keys?.[String(pos)];
  const knob = pos >= KNOB_BASE;
  const screenOnly = isScreenOnly(deck, pos);
  const plain = isPlainButton(deck, pos);
  const picture = hasScreen(deck, pos) ? pictures[pos] : undefined;
  const text = slotText(key);
  const label = `${slotName(deck, pos)}${screenOnly ? ', screen only' : ''}: ${text}`;
  const side = slotSide(deck, pos);
  const size = fit >= 1 ? side : Math.min(side, Math.max(SMALLEST_SLOT, Math.floor(side * fit)));
  const classes = ['slot', knob ? 'knob-slot' : '', plain ? 'plain' : '', screenOnly ? 'screen-only' : '',
    selected === pos ? 'selected' : '', over ? 'drag-over' : '', key ? '' : 'empty'].filter(Boolean).join(' ');

  const accepts = (e: DragEvent) => {
    const types = e.dataTransfer?.types ?? [];
    return types.includes(DRAG_ACTION) || types.includes(DRAG_KEY) || types.includes(DRAG_PAGE);
  };

  const drop = (e: DragEvent) => {
    setOver(false);
    const data = e.dataTransfer;
    if (!data || !accepts(e) || !profile) return;
    e.preventDefault();
    const action = data.getData(DRAG_ACTION);
    const from = data.getData(DRAG_KEY);
    const pageIndex = data.getData(DRAG_PAGE);
    if (data.types.includes(DRAG_ACTION) && action) store.apply(putAction(profile, page, deck, pos, action));
    else if (data.types.includes(DRAG_KEY) && from !== '') store.apply(swap(profile, page, deck, Number(from), pos));
    else if (data.types.includes(DRAG_PAGE) && pageIndex !== '') store.apply(openPage(profile, page, deck, pos, Number(pageIndex)));
  };

  return (
    <button
      type="button"
      class={classes}
      style={knob ? undefined : { width: `${size}px`, height: `${size}px` }}
      aria-label={label}
      aria-pressed={selected === pos}
      title={plain || knob ? text : undefined}
      draggable={!!key}
      onClick={() => store.select(pos)}
      onContextMenu={(e) => {
        e.preventDefault();
        store.select(pos);
        onMenu(e.clientX, e.clientY);
      }}
      onKeyDown={(e) => {
        if (!(e.ctrlKey || e.metaKey)) return;
        const c = keyCommands(store, deck, pos);
        const k = e.key.toLowerCase();
        if (k === 'c') c.copy();
        else if (k === 'x') c.cut();
        else if (k === 'v') c.paste();
        else return;
        e.preventDefault();
      }}
      onDragStart={(e) => {
        if (!key || !e.dataTransfer) return;
        e.dataTransfer.setData(DRAG_KEY, String(pos));
        e.dataTransfer.effectAllowed = 'move';
      }}
      onDragOver={(e) => {
        if (!accepts(e)) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={drop}
    >
      {picture ? (
        <img src={picture} alt="" draggable={false} />
      ) : key ? (
        <span class="slot-text">{text}</span>
      ) : (
        <span class="placeholder" aria-hidden="true">{knob ? knobPartName(pos) : '+'}</span>
      )}
    </button>
  );
}
