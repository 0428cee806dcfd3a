// The style sheets against the page source: every class the components name has a rule, and the
// text colours stay readable on every background they are drawn on.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, test } from 'vitest';

const root = join(__dirname, '..');

function walk(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else out.push(path);
  }
  return out;
}

const files = walk(root);
const css = files
  .filter((f) => f.endsWith('.css'))
  .map((f) => readFileSync(f, 'utf8'))
  .join('\n')
  .replace(/\/\*[\s\S]*?\*\//g, '');

/** Class names that some rule selects (property values such as `0.5s` do not look like classes). */
function definedClasses(sheet: string): Set<string> {
  const selectors = sheet.replace(/\{[^{}]*\}/g, '{}');
  return new Set([...selectors.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)].map((m) => m[1]));
}

/** The end of the expression that starts at FROM (just after an opening brace). */
function closingBrace(src: string, from: number): number {
  let depth = 1;
  let i = from;
  for (; i < src.length && depth > 0; i++) {
    if (src[i] === '{') depth++;
    else if (src[i] === '}') depth--;
  }
  return i - 1;
}

interface ClassUse {
  /** A whole class name, or a prefix when the name ends where an interpolation begins. */
  name: string;
  prefix: boolean;
}

/**
 * The class names a component's source gives to `className` (and to the props that become one,
 * such as a modal's `backdrop`), from string literals, template literals and the literals inside
 * expressions.
 */
function usedClasses(src: string): ClassUse[] {
  const uses: ClassUse[] = [];
  const attr = /\b(?:className|backdrop)=(\{|"|')/g;
  for (let m = attr.exec(src); m; m = attr.exec(src)) {
    const start = attr.lastIndex;
    const expr =
      m[1] === '{'
        ? src.slice(start, closingBrace(src, start))
        : JSON.stringify(src.slice(start, src.indexOf(m[1], start)));
    for (const lit of expr.matchAll(/'([^']*)'|"([^"]*)"|`([^`]*)`/g)) {
      const text = lit[1] ?? lit[2] ?? lit[3];
      // "notice-${kind}": the part before an interpolation is a prefix of the real name.
      for (const part of text.split(/\$\{[^}]*\}/).map((p, i, all) => ({ p, open: i < all.length - 1 }))) {
        const words = part.p.split(/\s+/);
        words.forEach((w, i) => {
          if (!w) return;
          uses.push({ name: w, prefix: part.open && i === words.length - 1 && !/\s$/.test(part.p) });
        });
      }
    }
  }
  return uses;
}

describe('class rules', () => {
  test('the extraction sees literals, conditional names and interpolated prefixes', () => {
    const src = `<div className="a b" /><p className={on ? 'c' : "d"} /><i className={\`e notice-\${k}\`} /><M backdrop="f" />`;
    expect(usedClasses(src)).toEqual([
      { name: 'a', prefix: false },
      { name: 'b', prefix: false },
      { name: 'c', prefix: false },
      { name: 'd', prefix: false },
      { name: 'e', prefix: false },
      { name: 'notice-', prefix: true },
      { name: 'f', prefix: false },
    ]);
    expect([...definedClasses('.x .y:hover, a.z { width: 0.5em } .w{}')]).toEqual(['x', 'y', 'z', 'w']);
  });

  test('every class used in the page has a rule', () => {
    const defined = definedClasses(css);
    const missing: string[] = [];
    for (const file of files.filter((f) => f.endsWith('.tsx') && !/\.test\.tsx$/.test(f))) {
      for (const use of usedClasses(readFileSync(file, 'utf8'))) {
        const known = use.prefix ? [...defined].some((d) => d.startsWith(use.name)) : defined.has(use.name);
        if (!known) missing.push(`${relative(root, file)}: .${use.name}${use.prefix ? '*' : ''}`);
      }
    }
    expect([...new Set(missing)]).toEqual([]);
  });
});

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5]
    .map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('contrast', () => {
  const tokens = readFileSync(join(root, 'styles', 'tokens.css'), 'utf8');
  const token = (name: string) => {
    const m = new RegExp(`--${name}:\\s*(#[0-9a-fA-F]{6})`).exec(tokens);
    if (!m) throw new Error(`no colour token --${name}`);
    return m[1];
  };

  test('the measure matches known pairs', () => {
    expect(contrast('#ffffff', '#000000')).toBeCloseTo(21, 5);
    expect(contrast('#70717a', '#18191d')).toBeCloseTo(3.62, 2);
  });

  test.each(['text', 'text-2', 'text-3'])(
    '--%s reads at 4.5:1 or more on the window, panels and raised surfaces',
    (text) => {
      for (const background of ['bg', 'surface', 'surface-2']) {
        expect(contrast(token(text), token(background)), `--${text} on --${background}`).toBeGreaterThanOrEqual(4.5);
      }
    },
  );
});
