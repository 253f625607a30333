// Lint for the interface: JavaScript's and TypeScript's recommended rules and React's hooks rules.
// Kept to rules that run without type information, so it stays a quick first check.
//
// The page's folders are layers, each importing only from those below it:
//   bridge/ (the transport) < lib/ (pure logic) < browser/ (DOM and device helpers)
//   < stores/ < components/.
// A backwards import is a lint error; the test helpers in testing/ stay open to every test.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

const above = {
  bridge: ['lib', 'browser', 'stores', 'components', 'styles', 'theme'],
  lib: ['browser', 'stores', 'components', 'styles', 'theme'],
  browser: ['stores', 'components', 'styles', 'theme'],
  stores: ['components', 'styles', 'theme'],
};

function layer(folder, ignores = []) {
  return {
    files: [`src/${folder}/**/*.{ts,tsx}`],
    ignores,
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: above[folder].flatMap((name) => [`../${name}`, `../${name}/*`, `../${name}.*`]),
              message: `${folder}/ imports only from the layers below it; move the shared piece down or the caller up.`,
            },
          ],
        },
      ],
    },
  };
}

// The DOM stays out of lib/; what needs it lives in browser/ or beside its component.
const domGlobals = ['window', 'document', 'navigator', 'getComputedStyle', 'MediaRecorder'].map((name) => ({
  name,
  message: 'lib/ holds logic without the DOM: put this in browser/ or beside its component.',
}));

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'test-results/', 'playwright-report/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['src/**/*.{ts,tsx}'],
    ...reactHooks.configs.flat.recommended,
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['e2e/**/*.ts', '*.config.{js,ts}', 'src/testing/**/*.ts', 'src/**/*.test.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  layer('bridge'),
  layer('lib'),
  layer('browser'),
  layer('stores'),
  {
    files: ['src/lib/**/*.ts'],
    rules: { 'no-restricted-globals': ['error', ...domGlobals] },
  },
  {
    // The toolkit draws a title's tooltip and keeps it while the pointer is still, after its
    // element has gone or moved; the page draws data-tooltip and takes it down.
    files: ['src/components/**/*.tsx'],
    rules: {
      'no-restricted-syntax': [
        'error',
        {
          selector: 'JSXOpeningElement[name.name=/^[a-z]/] > JSXAttribute[name.name="title"]',
          message: 'Name a control with data-tooltip, not title.',
        },
      ],
    },
  },
  {
    rules: {
      // Arguments named with a leading underscore are there for their position.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
);
