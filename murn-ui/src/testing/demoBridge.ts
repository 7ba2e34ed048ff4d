// A scripted native side for looking at the interface in a plain browser:
// the query string sets the founder, the stored keys and the projects.
// Only the "demo" build mode includes it.

import type { Founder, ProjectListItem, SessionListItem } from '../native/types';
import { installFakeBridge } from './fakeBridge';

export function installDemoBridge(): void {
  const q = new URLSearchParams(window.location.search);
  let founder: Founder = { name: q.get('founder') ?? '', email: q.get('email') ?? '', asked: q.has('founder') };
  let keys = (q.get('keys') ?? '').split(',').filter(Boolean);
  const projectCount = Number(q.get('projects') ?? '0');
  const threadCount = Number(q.get('threads') ?? '3');
  const names = ['Bakery site', 'Portfolio', 'Sunset Café menu', 'Garden club newsletter with a long name'];
  const projects: ProjectListItem[] = Array.from({ length: projectCount }, (_, i) => ({
    id: `p${i + 1}`,
    name: names[i % names.length],
    path: `/home/founder/sites/p${i + 1}`,
    created_at: '2026-01-01T10:00:00Z',
  }));
  if (q.has('open')) {
    localStorage.setItem('murn.workspace.v1', JSON.stringify({ openTabIds: projects.map((p) => p.id), activeId: projects[0]?.id ?? '' }));
  }
  const titles = ['Footer colours', 'Opening hours', 'Menu page', '', 'Contact form', 'Photo gallery', 'Prices with VAT', 'Map'];
  const sessions = (pid: string): SessionListItem[] =>
    Array.from({ length: threadCount }, (_, i) => ({
      id: `${pid}-t${i + 1}`,
      title: titles[i % titles.length],
      preview: 'Make the header a little calmer',
      created_at: `2026-02-${String(10 + i).padStart(2, '0')}T09:00:00Z`,
      updated_at: `2026-03-${String(10 + i).padStart(2, '0')}T09:00:00Z`,
    }));
  const delay = <T>(v: T) => new Promise<T>((r) => setTimeout(() => r(v), 30));
  installFakeBridge({
    ui_note: () => null,
    founder_get: () => delay(founder),
    founder_set: (a) => {
      founder = { name: String(a.name).trim(), email: String(a.email).trim(), asked: true };
      return delay(founder);
    },
    keychain_list: () => delay([...keys].sort()),
    provider_verify_key: (a) => {
      if (String(a.key).trim() === '') throw 'That key was not accepted. Check you copied all of it, or make a new one.';
      if (String(a.key) === 'bad') throw 'That key was not accepted. Check you copied all of it, or make a new one.';
      return delay(null);
    },
    keychain_store: (a) => {
      keys = [...new Set([...keys, String(a.provider)])];
      return delay(null);
    },
    keychain_delete: (a) => {
      keys = keys.filter((k) => k !== a.provider);
      return delay(null);
    },
    open_key_guide: () => null,
    list_projects: () => delay(projects),
    session_list: (a) => delay(sessions(String(a.projectId))),
    session_rename: (a) => ({ session_id: a.sessionId, status: 'renamed' }),
    session_delete: (a) => ({ session_id: a.sessionId, status: 'deleted' }),
    tab_icon_get: () => null,
    tab_icon_pick: () => null,
    tab_icon_clear: () => null,
    reveal_project_folder: () => null,
    open_project_dialog: () => null,
    create_project_dialog: () => {
      throw 'Daemon returned HTTP 500 for /projects';
    },
    update_notice_check: () =>
      q.has('update')
        ? { version: '0.2.0', title: 'MURN 0.2 is here', text: 'Builds are quicker and the decisions panel is easier to search.', image_data: null, download_url: 'https://example.invalid/download' }
        : null,
    open_update_download: () => null,
    open_help_email: () => {
      throw 'open_help_email: open failed';
    },
    reveal_log_file: () => {
      throw 'reveal_log_file: no log file';
    },
  });
}
