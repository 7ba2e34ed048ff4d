import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';
import { loadAllParts } from '../lazyParts/screens';

// Screens answer through promises; a busy machine may take longer than the default second.
configure({ asyncUtilTimeout: 5000 });

// The parts fetched on first use are in from the start, as they are soon after the first screen,
// so a test draws them at once.
await loadAllParts();
