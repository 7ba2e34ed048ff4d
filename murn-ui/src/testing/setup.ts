import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';

// Screens answer through promises; a busy machine may take longer than the default second.
configure({ asyncUtilTimeout: 5000 });
