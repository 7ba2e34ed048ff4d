import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import './theme/tokens.css';
import './theme/base.css';
import { installEventRegistry } from './native/bridge';
import { AppFrame } from './frame/AppFrame';
import { askFirstScreenData, firstAnswersIn } from './frame/firstScreen';

installEventRegistry();

async function start() {
  // A page built for looking at the interface in a plain browser answers
  // from a scripted stand-in; the shipped build never contains it.
  if (import.meta.env.MODE === 'demo') {
    const { installDemoBridge } = await import('./testing/demoBridge');
    installDemoBridge();
  }
  // The answers that choose the first screen take a few milliseconds: drawn once they are in,
  // React's first commit is that screen. A slow answer is not waited for.
  askFirstScreenData();
  await firstAnswersIn(100);
  // Drawn at once rather than in a task of React's scheduler, which would wait behind a frame.
  const root = createRoot(document.getElementById('root')!);
  flushSync(() =>
    root.render(
      <StrictMode>
        <AppFrame />
      </StrictMode>,
    ),
  );
}

void start();
