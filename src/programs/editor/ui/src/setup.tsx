// The deck set-up guide: a modal sheet that teaches the program a deck it doesn't know, or
// checks the key order and picture direction of one it knows, and ends in `save_deck_setup`.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ModalSheet, TextField } from './controls';
import type { Store } from './model/store';
import { errorText } from './model/store';
import {
  KeyOrderCollector, flipMirror, hex4, holdDeckWhileShown, setupName, turned, undoCall, type Mirror, type ModelBefore,
  type SetupValues,
} from './model/setup';

interface UnknownDeck {
  vid: number;
  pid: number;
  name: string;
}

interface Template {
  id: string;
  name: string;
  builtIn: boolean;
  /** A file of the devices folder holds the model (a user model, or an adjusted built-in one). */
  userFile?: boolean;
  keyOrder: number[];
  buttons: number;
  knobs: number;
  size: number;
  rotate: number;
  mirror: Mirror;
  cols: number;
}

type Values = SetupValues;

type Step = 'pick' | 'type' | 'check' | 'order';

export function SetupGuide(props: { store: Store; onClose: () => void }) {
  const { store } = props;
  const bridge = store.bridge;
  const [step, setStep] = useState<Step>('pick');
  const [unknown, setUnknown] = useState<UnknownDeck[] | null>(null);
  const [templates, setTemplates] = useState<Template[]>([]);
  const [newDeck, setNewDeck] = useState<UnknownDeck | null>(null);
  const [name, setName] = useState('');
  const [template, setTemplate] = useState<string | null>(null);
  const [values, setValues] = useState<Values>({ rotate: 0, mirror: 'none', keyOrder: [] });
  const [tested, setTested] = useState<{ id: string; written: boolean } | null>(null);
  /** A known deck's model as it was before the guide changed it, for "Undo and close". */
  const [before, setBefore] = useState<ModelBefore | null>(null);
  const [presses, setPresses] = useState<number[]>([]);
  const [error, setError] = useState<string | null>(null);
  const testedRef = useRef(tested);
  testedRef.current = tested;

  const lookAgain = () => bridge.call('unknown_decks').then((u) => setUnknown(Array.isArray(u) ? (u as UnknownDeck[]) : []), () => {});
  // Until the models are in, the decks aren't offered: a click on one would find no model.
  const [templatesIn, setTemplatesIn] = useState(false);
  /** Reads the deck models; true when they came. */
  const loadTemplates = () => bridge.call('deck_templates').then((t) => {
    if (Array.isArray(t)) setTemplates(t as Template[]);
    setTemplatesIn(true);
    return true;
  }, (e: unknown) => {
    setError(errorText(e));
    return false;
  });
  useEffect(() => {
    void lookAgain();
    void loadTemplates();
    const stop = holdDeckWhileShown(document, () => testedRef.current?.id ?? null,
      (device) => void bridge.call('deck_test', { device }).catch(() => {}));
    return () => {
      stop();
      bridge.call('deck_test', { device: null }).catch(() => {});
    };
  }, []);

  const model = templates.find((t) => t.id === tested?.id) ?? templates.find((t) => t.id === template) ?? null;
  const count = model?.keyOrder.length ?? 0;
  const connected = templatesIn ? (store.state.overview?.devices.filter((d) => d.connected) ?? []) : [];
  const listed = templatesIn ? unknown : null;

  const save = async (v: Values, fromType = false): Promise<boolean> => {
    try {
      const id = (await bridge.call('save_deck_setup', {
        setup: {
          deck: newDeck ? [newDeck.vid, newDeck.pid] : null,
          name: setupName(name, newDeck?.name ?? null),
          template: fromType ? template : (tested?.id ?? template),
          rotate: v.rotate,
          mirror: v.mirror,
          keyOrder: v.keyOrder,
        },
      })) as string;
      setValues(v);
      setTested({ id, written: true });
      await bridge.call('deck_test', { device: id }).catch(() => {});
      if (await loadTemplates()) setError(null);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  };

  const close = async (undo: boolean) => {
    const call = undo ? undoCall(tested, before) : null;
    if (call) {
      try {
        await bridge.call(call.cmd, call.args);
      } catch (e) {
        setError(errorText(e));
        return;
      }
    }
    await bridge.call('deck_test', { device: null }).catch(() => {});
    props.onClose();
  };

  const looksRight = async () => {
    await bridge.call('deck_test', { device: null }).catch(() => {});
    if (tested) {
      await store.reloadOverview();
      await store.selectDeck(tested.id);
    }
    props.onClose();
  };

  const chooseTemplate = (t: Template) => {
    setTemplate(t.id);
    setValues({ rotate: t.rotate, mirror: t.mirror, keyOrder: t.keyOrder });
  };

  return (
    // Escape leaves the way the guide's own close button does, undoing what the guide wrote.
    <ModalSheet label="Set up a deck" narrow onEscape={() => void close(true)}>
      {step === 'pick' && (
        <>
          <h2>Set up a deck</h2>
          <p>Pick a deck Corvanel doesn't know yet, or check one it does.</p>
          <div class="choices">
            {listed === null && <p class="muted">Looking for decks…</p>}
            {(listed ?? []).map((u) => (
              <button type="button" class="choice" key={`${u.vid}:${u.pid}`} onClick={() => {
                setNewDeck(u);
                setName(u.name);
                setStep('type');
              }}>
                <span>{u.name || 'Unnamed deck'}</span>
                <span class="mono small">{`New deck · USB ${hex4(u.vid)}:${hex4(u.pid)}`}</span>
              </button>
            ))}
            {connected.map((d) => (
              <button type="button" class="choice" key={d.id} onClick={() => {
                const t = templates.find((x) => x.id === d.id);
                if (!t) return;
                chooseTemplate(t);
                setBefore({
                  id: t.id, values: { rotate: t.rotate, mirror: t.mirror, keyOrder: t.keyOrder }, file: t.userFile !== false,
                });
                setNewDeck(null);
                setTested({ id: d.id, written: false });
                bridge.call('deck_test', { device: d.id }).catch(() => {});
                setStep('check');
              }}>
                <span>{d.name}</span>
                <span class="small muted">Check its key order and which way up its pictures are</span>
              </button>
            ))}
            {listed !== null && listed.length === 0 && connected.length === 0 && (
              <p class="muted">No decks are plugged in. Plug one in, then look again.</p>
            )}
          </div>
          {error && <p class="bad small" role="alert">{error}</p>}
          <div class="row end">
            <button type="button" onClick={() => {
              void lookAgain();
              // Models that couldn't be read are asked for again.
              if (!templatesIn) {
                setError(null);
                void loadTemplates();
              }
            }}>Look again</button>
            <button type="button" onClick={() => void close(false)}>Close</button>
          </div>
        </>
      )}
      {step === 'type' && newDeck && (
        <>
          <h2>What is it most like?</h2>
          <p>Decks on this platform come in a few types. Pick the one with the same keys; the next step shows whether the pictures fit.</p>
          <TextField label="Name" value={name} onChange={setName} atOnce />
          <div class="choices">
            {templates.filter((t) => t.builtIn).map((t) => (
              <button type="button" class="choice" key={t.id} aria-pressed={t.id === template} onClick={() => chooseTemplate(t)}>
                <span>{t.name}</span>
                <span class="small muted">
                  {`${t.keyOrder.length} keys with screens${t.buttons ? `, ${t.buttons} plain buttons` : ''}${t.knobs ? `, ${t.knobs} knobs` : ''} · ${t.size} px pictures`}
                </span>
              </button>
            ))}
          </div>
          {error && <p class="bad small" role="alert">{error}</p>}
          <div class="row end">
            <button type="button" onClick={() => {
              setError(null);
              setStep('pick');
            }}>Back</button>
            <button type="button" class="primary" disabled={template === null}
              onClick={() => void save(values, true).then((ok) => ok && setStep('check'))}>Try it on the deck</button>
          </div>
        </>
      )}
      {step === 'check' && model && (
        <>
          <h2>Check the numbers</h2>
          <p>{`The deck now shows 1 to ${count}: 1 at the top left, counting left to right, then down. Presses go to this guide while it's open, so nothing runs.`}</p>
          <p>Pictures turned or mirrored?</p>
          <div class="row">
            <button type="button" onClick={() => void save({ ...values, rotate: turned(values.rotate) })}>Turn</button>
            <button type="button" onClick={() => void save({ ...values, mirror: flipMirror(values.mirror, 'x') })}>Flip sideways</button>
            <button type="button" onClick={() => void save({ ...values, mirror: flipMirror(values.mirror, 'y') })}>Flip upside down</button>
            <span class="mono small">{`${values.rotate}° · ${values.mirror}`}</span>
          </div>
          <p>Numbers in the wrong places?</p>
          <div class="row">
            <button type="button" onClick={() => {
              setPresses([]);
              setStep('order');
            }}>Press each key in order</button>
            {newDeck && <button type="button" onClick={() => setStep('type')}>Pictures broken: try another type</button>}
          </div>
          {error && <p class="bad small" role="alert">{error}</p>}
          <div class="row end">
            {tested?.written
              ? <button type="button" onClick={() => void close(true)}>Undo and close</button>
              : <button type="button" onClick={() => void close(false)}>Close</button>}
            <button type="button" class="primary" onClick={() => void looksRight()}>Looks right</button>
          </div>
        </>
      )}
      {step === 'order' && model && (
        <OrderStep store={store} count={count} cols={model.cols} keyOrder={values.keyOrder} presses={presses} setPresses={setPresses}
          onDone={(order) => void save({ ...values, keyOrder: order }).then(() => setStep('check'))}
          onCancel={() => setStep('check')} />
      )}
    </ModalSheet>
  );
}

function OrderStep(props: {
  store: Store; count: number; cols: number; keyOrder: number[]; presses: number[];
  setPresses: (p: number[]) => void; onDone: (order: number[]) => void; onCancel: () => void;
}) {
  const { store, count, cols, presses } = props;
  const collector = useRef(new KeyOrderCollector(count));
  const latest = useRef(props);
  latest.current = props;
  useEffect(() => store.bridge.onEvent((event, payload) => {
    if (event !== 'deck-press') return;
    const done = collector.current.press(payload, performance.now());
    latest.current.setPresses([...collector.current.presses]);
    if (done) latest.current.onDone([...collector.current.presses]);
  }), []);
  const k = presses.length + 1;
  const columns = Math.max(1, cols);
  return (
    <>
      <h2>Press each key in order</h2>
      {presses.length < count ? (
        <p>
          {'Press the key in '}<b>{`row ${Math.floor((k - 1) / columns) + 1}`}</b>{', '}<b>{`column ${((k - 1) % columns) + 1}`}</b>
          {`. (${k} of ${count})`}
        </p>
      ) : <p>Saving…</p>}
      <p class="muted small">A screen with no button under it can't be pressed: skip it, and it keeps the place it has now.</p>
      <div class="row end">
        <button type="button" onClick={props.onCancel}>Cancel</button>
        <button type="button" disabled={presses.length >= count} onClick={() => {
          const done = collector.current.skip(props.keyOrder);
          props.setPresses([...collector.current.presses]);
          if (done) props.onDone([...collector.current.presses]);
        }}>No button here: skip</button>
      </div>
    </>
  );
}
