// Lint rules of the interface; `npm run lint` runs them with the format check.
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'generated/', 'e2e-shots/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ['**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    // The layers below the views know nothing of them: a view is reached through the shell.
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/views/**', 'src/App.tsx', 'src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ regex: '^\\.\\.?/views/', message: 'Only the shell (App.tsx) imports views.' }] },
      ],
    },
  },
  {
    // The client and the helpers beside it know nothing of the shell or the components.
    files: ['src/*.ts'],
    ignores: ['src/**/*.test.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            { regex: '^\\./(shell|components|views)/', message: 'The client does not depend on the shell above it.' },
          ],
        },
      ],
    },
  },
  {
    // A feature folder is used by the shell only: no view reaches into another one's folder.
    files: ['src/views/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ regex: '^\\./[^/]+/', message: "A view does not import another view's internals." }] },
      ],
    },
  },
  {
    files: ['src/views/*/**/*.{ts,tsx}'],
    ignores: ['src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        { patterns: [{ regex: '^\\.\\./(?!\\.\\./)', message: "A view does not import another view's internals." }] },
      ],
    },
  },
  {
    // Scripts and browser tests run under Node.js; the functions they hand to the page run there.
    files: ['**/*.{js,mjs}'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
