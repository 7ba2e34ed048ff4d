// The page's first script, small and loaded beside the interface's own: it asks for the answers
// that choose the first screen while the rest is still on its way.
import { askFirstScreenData } from './frame/firstAsk';

// A page built for a plain browser answers from a stand-in the interface installs first.
if (import.meta.env.MODE !== 'demo') askFirstScreenData();
