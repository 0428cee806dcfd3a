import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, test } from 'vitest';

// The build writes generated/operations.ts from the program's operation table: the names it
// registers and every operation's arguments and result. The page's client must fail its type
// check when that module lacks an operation the page calls without asking first, or declares
// other arguments or another result than the client uses.

const src = dirname(fileURLToPath(import.meta.url));
const generated = resolve(src, '../generated/operations.ts');
const written = readFileSync(generated, 'utf8');

function compilerOptions(): ts.CompilerOptions {
  const config = ts.readConfigFile(join(src, '../tsconfig.json'), ts.sys.readFile).config;
  const { options } = ts.parseJsonConfigFileContent(config, ts.sys, join(src, '..'));
  return { ...options, types: [], noEmit: true };
}

// Parsing the standard library once keeps each check short.
const parsed = new Map<string, ts.SourceFile | undefined>();

/** The type errors of api.ts when the generated module reads TEXT. */
function typeErrors(text: string): string[] {
  const options = compilerOptions();
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile;
  host.getSourceFile = (file, language, ...rest) => {
    if (resolve(file) === generated) return ts.createSourceFile(file, text, language);
    if (!parsed.has(file)) parsed.set(file, getSourceFile(file, language, ...rest));
    return parsed.get(file);
  };
  const program = ts.createProgram([join(src, 'api.ts')], options, host);
  return ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
}

/** TEXT with its one occurrence of FROM replaced by TO; a change that misses fails the test. */
function change(text: string, from: string, to: string): string {
  expect(text.split(from)).toHaveLength(2);
  return text.replace(from, to);
}

// Each check compiles the client; the first one also parses the standard library.
describe('the client against the generated operation table', { timeout: 60_000 }, () => {
  test('the module this build wrote checks cleanly', () => {
    expect(typeErrors(written)).toEqual([]);
  });

  test.each([
    [
      'a missing operation the page always calls',
      (t: string) => change(t, "  'Browse',\n", ''),
      `Argument of type '"Browse"' is not assignable`,
    ],
    [
      'an argument of another type',
      (t: string) => change(t, 'Browse: { args: [filter: Filter];', 'Browse: { args: [filter: number];'),
      `Argument of type 'Filter' is not assignable to parameter of type 'number'`,
    ],
    [
      'an argument more than the client sends',
      (t: string) =>
        change(t, 'Reveal: { args: [photoId: string];', 'Reveal: { args: [photoId: string, again: boolean];'),
      'Expected 3 arguments, but got 2',
    ],
    [
      'a result of another shape',
      (t: string) => change(t, 'result: { photo: Photo; tags: Tag[] | null;', 'result: { photo: Photo; tags: number;'),
      `is not assignable to type 'Tag[]'`,
    ],
  ])('%s is a type error', (_name, edit, culprit) => {
    const errors = typeErrors(edit(written));
    expect(errors.length).toBeGreaterThan(0);
    expect(errors.join('\n')).toContain(culprit);
  });

  test('an operation the page does not use yet may be added', () => {
    let text = change(written, '] as const;', "  'Unused',\n] as const;");
    text = change(
      text,
      'export interface OperationSignatures {\n',
      'export interface OperationSignatures {\n  Unused: { args: []; result: null };\n',
    );
    expect(typeErrors(text)).toEqual([]);
  });
});
