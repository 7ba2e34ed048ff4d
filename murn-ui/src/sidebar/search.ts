// Matching and ordering of the quick search.

export interface SearchItem {
  projectId: string;
  projectName: string;
  threadId: string;
  title: string;
  updated: string;
}

export interface SearchAction {
  key: 'add-project' | 'settings';
  label: string;
}

export const SEARCH_ACTIONS: readonly SearchAction[] = [
  { key: 'add-project', label: 'Add project' },
  { key: 'settings', label: 'Settings' },
];

export const fold = (text: string, locale?: string): string => text.toLocaleLowerCase(locale).replace(/\s+/g, ' ').trim();

export function searchResults(
  items: SearchItem[],
  query: string,
): { threads: SearchItem[]; actions: SearchAction[] } {
  const q = fold(query);
  const threads = items
    .map((item, index) => ({ item, index }))
    .filter(({ item }) => q === '' || fold(item.title).includes(q) || fold(item.projectName).includes(q))
    .sort((a, b) => (a.item.updated < b.item.updated ? 1 : a.item.updated > b.item.updated ? -1 : a.index - b.index))
    .slice(0, 9)
    .map(({ item }) => item);
  const actions = SEARCH_ACTIONS.filter((a) => fold(a.label).includes(q));
  return { threads, actions };
}

/** Arrow keys move the selection and wrap; with none selected, Down takes the first and Up the last. */
export function moveSelection(selected: number | null, count: number, direction: 1 | -1): number | null {
  if (count === 0) return null;
  if (selected === null) return direction === 1 ? 0 : count - 1;
  return (selected + direction + count) % count;
}
