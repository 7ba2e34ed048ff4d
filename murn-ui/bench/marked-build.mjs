// Builds the interface as the shipped build does, into the folder named on the command line, with
// two console lines around the entry script's own code ("script begins", "script evaluated"), so
// bench/first-screen can tell parsing from running it.
import { build } from 'vite';

const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node bench/marked-build.mjs OUT_DIR');
  process.exit(2);
}
const mark = (name) => `console.log('MURNTS js ${name} t=' + (performance.timeOrigin + performance.now()).toFixed(3));`;
await build({
  root: new URL('..', import.meta.url).pathname,
  logLevel: 'warn',
  build: { outDir, emptyOutDir: true },
  plugins: [
    {
      name: 'start-marks',
      renderChunk(code, chunk) {
        return chunk.isEntry ? `${mark('script begins')}\n${code}\n${mark('script evaluated')}\n` : null;
      },
    },
  ],
});
