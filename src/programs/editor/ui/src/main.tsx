import { render } from 'preact';
import { App } from './app';
import { startBridge } from './bridge';
import { errorText, Store } from './model/store';
import { keepKeysInTheirFields } from './typing';
import './style.css';

keepKeysInTheirFields(document);
const store = new Store(startBridge(window));
render(<App store={store} />, document.getElementById('root')!);
store.start().catch((e: unknown) => store.showToast(errorText(e)));
