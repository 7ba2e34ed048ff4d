// Fails the build when the page would break the shell's content policy:
// scripts only as files of the app's own origin, no frames or objects.
import { readFileSync } from 'node:fs';

const html = readFileSync(new URL('../dist/index.html', import.meta.url), 'utf8');
const problems = [];
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
  if (!/\bsrc=/.test(m[1]) || m[2].trim() !== '') problems.push('inline script');
  const src = /\bsrc="([^"]*)"/.exec(m[1])?.[1] ?? '';
  if (/^[a-z]+:/i.test(src) || src.startsWith('//')) problems.push(`script from elsewhere: ${src}`);
}
if (/\son[a-z]+=/i.test(html)) problems.push('inline event handler');
// The small first script asks for the first screen's answers; it must come before the interface's.
const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="\/assets\/([a-z]+)-[^"]*\.js"/gi)].map((m) => m[1]);
if (scripts.join(' ') !== 'early index') problems.push(`scripts in the wrong order: ${scripts.join(', ')}`);
if (/<(iframe|object|embed)\b/i.test(html)) problems.push('frame or object');
if (problems.length) {
  console.error('dist/index.html: ' + problems.join(', '));
  process.exit(1);
}
console.log('dist/index.html: content policy ok');
