import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, test } from 'vitest';

// The build writes generated/operations.ts from the program's operation table; the page's
// client must fail its type check when that list lacks one the page calls without asking first.

const src = dirname(fileURLToPath(import.meta.url));
const generated = resolve(src, '../generated/operations.ts');

function compilerOptions(): ts.CompilerOptions {
  const config = ts.readConfigFile(join(src, '../tsconfig.json'), ts.sys.readFile).config;
  const { options } = ts.parseJsonConfigFileContent(config, ts.sys, join(src, '..'));
  return { ...options, types: [], noEmit: true };
}

async function realNames(): Promise<string[]> {
  return [...(await import('../generated/operations')).operations];
}

// Parsing the standard library once keeps each check short.
const parsed = new Map<string, ts.SourceFile | undefined>();

/** The type errors of api.ts when the generated list holds NAMES. */
function typeErrors(names: string[]): string[] {
  const options = compilerOptions();
  const host = ts.createCompilerHost(options);
  const text =
    `export const operations = [${names.map((n) => `'${n}'`).join(', ')}] as const;\n` +
    'export type Operation = (typeof operations)[number];\n';
  const getSourceFile = host.getSourceFile;
  host.getSourceFile = (file, language, ...rest) => {
    if (resolve(file) === generated) return ts.createSourceFile(file, text, language);
    if (!parsed.has(file)) parsed.set(file, getSourceFile(file, language, ...rest));
    return parsed.get(file);
  };
  const fileExists = host.fileExists;
  host.fileExists = (file) => resolve(file) === generated || fileExists(file);
  const program = ts.createProgram([join(src, 'api.ts')], options, host);
  return ts.getPreEmitDiagnostics(program).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
}

// Each check compiles the client; the first one also parses the standard library.
describe('the client against the listed operations', { timeout: 60_000 }, () => {
  test('the list this build wrote checks cleanly', async () => {
    expect(typeErrors(await realNames())).toEqual([]);
  });

  test.each([
    [
      'a missing operation the page always calls',
      (names: string[]) => names.filter((n) => n !== 'Browse'),
      `Argument of type '"Browse"' is not assignable`,
    ],
  ])('%s is a type error', async (_name, change, culprit) => {
    const errors = typeErrors(change(await realNames()));
    expect(errors.length).toBeGreaterThan(0);
    expect(errors.join('\n')).toContain(culprit);
  });

  test('a known operation the page does not use yet may be added', async () => {
    expect(typeErrors([...(await realNames()), 'Stats'])).toEqual([]);
  });
});
