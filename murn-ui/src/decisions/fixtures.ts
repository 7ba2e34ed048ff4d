// Decisions in every status, for the panel's tests and the demo data.

import type { DecisionSummary } from './decisions';

const base = (over: Partial<DecisionSummary> & { id: string; title: string; status: string; created_at: string }): DecisionSummary => ({
  decision: `${over.title}.`,
  rationale: '',
  consequences: [],
  tags: [],
  design_values: [],
  author: 'founder',
  supersedes: [],
  schema_version: 'murn.truth.decision/v1',
  confirmation: null,
  ...over,
});

export const sampleDecisions: DecisionSummary[] = [
  base({
    id: 'dec-brand-blue', title: 'Use deep blue for every main button', status: 'active', created_at: '2026-12-10T09:12:00Z',
    tags: ['Colour', 'buttons'], design_values: [{ kind: 'colour', role: 'Main button', value: '#0b70e5' }],
    rationale: 'Blue reads as trustworthy and matches the logo the founder already has on the shop window and the cards.',
    consequences: ['Red is kept for warnings only.', 'The old green buttons go.'], supersedes: ['dec-green-buttons'],
    confirmation: { reply: 'yes', replied_at: '2026-12-10T09:14:00Z' },
  }),
  base({
    id: 'dec-serif', title: 'Headings in a serif typeface', status: 'active', created_at: '2026-12-08T15:00:00Z',
    tags: ['type'], design_values: [{ kind: 'typeface', role: 'Headings', value: 'Source Serif' }],
  }),
  base({ id: 'dec-eur', title: 'Prices shown in euros with VAT included', status: 'active', created_at: '2026-12-05T11:30:00Z', tags: ['shop'] }),
  base({ id: 'dec-guest', title: 'Guests can check out without an account', status: 'active', created_at: '2026-11-28T10:00:00Z', tags: ['checkout'] }),
  base({
    id: 'dec-note-spacing', title: 'Cards use 16 px inner spacing', status: 'noted', created_at: '2026-12-11T17:40:00Z', author: 'murn',
    design_values: [{ kind: 'colour', role: 'Card border', value: '#e2e2de' }],
  }),
  base({ id: 'dec-note-images', title: 'Product photos load as they scroll into view', status: 'noted', created_at: '2026-12-09T08:05:00Z', author: 'murn' }),
  base({ id: 'dec-note-alt', title: 'Every image gets a short description', status: 'noted', created_at: '2026-12-01T13:20:00Z', author: 'murn' }),
  base({ id: 'dec-green-buttons', title: 'Green main buttons', status: 'superseded', created_at: '2026-10-02T09:00:00Z', design_values: [{ kind: 'colour', role: 'Main button', value: '#2a9d57' }] }),
  base({ id: 'dec-dark-only', title: 'Dark pages only', status: 'archived', created_at: '2026-09-14T12:00:00Z' }),
  base({ id: 'dec-newsletter', title: 'A newsletter box on every page', status: 'proposed', created_at: '2026-11-20T16:45:00Z', schema_version: 'murn.truth.decision/v0' }),
  base({ id: 'dec-old-logo', title: 'Logo on the left of the header', status: 'archived', created_at: '2025-06-03T10:00:00Z' }),
  base({ id: 'dec-orphan', title: 'Footer links in two columns', status: 'active', created_at: '2026-11-02T10:00:00Z', supersedes: ['dec-gone'] }),
];
