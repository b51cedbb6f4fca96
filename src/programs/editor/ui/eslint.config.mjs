// Lint rules of the editor page. Text from profiles, themes, OBS and reports must never be
// parsed as markup, and the page's content-security policy allows no string evaluation.
import tseslint from 'typescript-eslint';

const noMarkup = 'Text is never inserted as markup: build elements with components instead.';

export default tseslint.config(
  { ignores: ['dist/**'] },
  ...tseslint.configs.recommended,
  {
    files: ['**/*.ts', '**/*.tsx', '**/*.mjs'],
    rules: {
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
      'no-restricted-properties': [
        'error',
        { property: 'innerHTML', message: noMarkup },
        { property: 'outerHTML', message: noMarkup },
        { property: 'insertAdjacentHTML', message: noMarkup },
        { property: 'createContextualFragment', message: noMarkup },
        { object: 'document', property: 'write', message: noMarkup },
        { object: 'document', property: 'writeln', message: noMarkup },
      ],
      'no-restricted-syntax': [
        'error',
        { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: noMarkup },
        { selector: "Property[key.name='dangerouslySetInnerHTML']", message: noMarkup },
        { selector: "Identifier[name='DOMParser']", message: noMarkup },
      ],
    },
  },
);
