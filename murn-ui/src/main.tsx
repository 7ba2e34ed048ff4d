import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/tokens.css';
import './theme/base.css';
import { installEventRegistry } from './native/bridge';
import { AppFrame } from './frame/AppFrame';
import { askFirstScreenData } from './frame/firstScreen';

installEventRegistry();

async function start() {
  // A page built for looking at the interface in a plain browser answers
  // from a scripted stand-in; the shipped build never contains it.
  if (import.meta.env.MODE === 'demo') {
    const { installDemoBridge } = await import('./testing/demoBridge');
    installDemoBridge();
  }
  // The answers travel while React draws its first frame.
  askFirstScreenData();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppFrame />
    </StrictMode>,
  );
}

void start();
