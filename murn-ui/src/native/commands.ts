// One wrapper per native command the interface uses, grouped by area. Each
// says in its type what it answers when the command fails: a plain sentence,
// an empty value, a made-up answer of the expected shape, or a rejection
// that its caller turns into a plain sentence.

import { invokeCommand } from './bridge';
import { nameTheAi } from './models';
import type { KeyCheckVerdict } from './keyGate';
import type {
  ArchitectResponse,
  ChatResponse,
  Founder,
  HistoryMessage,
  ProjectListItem,
  ProjectMutationResponse,
  SavedMessage,
  SessionListItem,
  SessionStatus,
  TabIcon,
  UpdateNotice,
  VerificationResult,
} from './types';
import { plainErrorText, plainWords } from '../plain/plainWords';
import { listProjectsChecked } from './startCommands';

export { founderGet, keychainList, listProjectsChecked } from './startCommands';

const ignore = () => undefined;

// ---- conversation ----

export async function chatSend(a: {
  provider: string;
  model: string;
  message: string;
  history?: HistoryMessage[];
  projectId?: string | null;
  threadId?: string | null;
}): Promise<ChatResponse> {
  try {
    const answer = await invokeCommand<ChatResponse>('chat_send', {
      provider: a.provider,
      model: a.model,
      message: a.message,
      history: a.history ?? [],
      projectId: a.projectId ?? null,
      threadId: a.threadId ?? null,
    });
    if (answer && answer.error) {
      return {
        ...answer,
        error: { ...answer.error, message: nameTheAi(plainWords('send', answer.error.message), a.provider, a.model) },
      };
    }
    return answer;
  } catch (failure) {
    return {
      content: null,
      model: null,
      provider: a.provider,
      finish_reason: null,
      usage: null,
      error: { type: 'network', message: nameTheAi(plainWords('send', failure), a.provider, a.model), provider_code: null },
      proposal: null,
      proposal_rejected: null,
    };
  }
}

export async function architectPlan(a: {
  provider: string;
  model: string;
  request: string;
  projectId: string;
  history?: HistoryMessage[];
  threadId?: string | null;
}): Promise<ArchitectResponse> {
  try {
    const answer = await invokeCommand<ArchitectResponse>('architect_plan', {
      provider: a.provider,
      model: a.model,
      request: a.request,
      projectId: a.projectId,
      history: a.history ?? [],
      threadId: a.threadId ?? null,
    });
    if (answer && answer.error) {
      return { ...answer, error: nameTheAi(plainWords('plan', answer.error), a.provider, a.model) };
    }
    return answer;
  } catch (failure) {
    return { blueprint: null, error: nameTheAi(plainWords('plan', failure), a.provider, a.model) };
  }
}

export async function checkMessageForKey(message: string): Promise<KeyCheckVerdict> {
  try {
    return validateKeyVerdict(await invokeCommand('check_message_for_key', { message }), message);
  } catch {
    return { verdict: 'could_not_check' };
  }
}

export function validateKeyVerdict(answer: unknown, message: string): KeyCheckVerdict {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return { verdict: 'could_not_check' };
  const a = answer as Record<string, unknown>;
  if (a.verdict === 'clear') return { verdict: 'clear' };
  if (a.verdict === 'key_found' && (a.level === 'certain' || a.level === 'probable') && Array.isArray(a.at)) {
    const at: Array<{ start: number; end: number }> = [];
    for (const item of a.at) {
      if (!item || typeof item !== 'object') return { verdict: 'could_not_check' };
      const { start, end } = item as Record<string, unknown>;
      if (
        typeof start !== 'number' ||
        typeof end !== 'number' ||
        !Number.isInteger(start) ||
        !Number.isInteger(end) ||
        start < 0 ||
        start >= end ||
        end > message.length
      ) {
        return { verdict: 'could_not_check' };
      }
      at.push({ start, end });
    }
    return { verdict: 'key_found', level: a.level, at };
  }
  return { verdict: 'could_not_check' };
}

/** Passes its failure on: the recorder words it. */
export function transcribeAudio(audioBase64: string, mimeType: string): Promise<string> {
  const kind = mimeType.split(';')[0].split('/')[1] ?? '';
  return invokeCommand<string>('transcribe_audio', { audioBase64, filename: `recording.${kind}` });
}

// ---- builds ----

/** What a build or an opening found of an earlier build that never ended. */
export interface PutBackNote {
  sentence: string;
  threadId: string | null;
  blueprintId: string | null;
  /** False once that build's change is saved: building the plan again would build it twice. */
  buildAgain: boolean;
}

function readPutBack(v: unknown): PutBackNote | null {
  if (!v || typeof v !== 'object') return null;
  const n = v as Record<string, unknown>;
  if (typeof n.sentence !== 'string' || n.sentence === '') return null;
  return {
    sentence: n.sentence,
    threadId: typeof n.thread_id === 'string' && n.thread_id !== '' ? n.thread_id : null,
    blueprintId: typeof n.blueprint_id === 'string' && n.blueprint_id !== '' ? n.blueprint_id : null,
    buildAgain: n.build_again !== false,
  };
}

export async function executorRun(a: {
  projectPath: string;
  projectId: string;
  provider: string;
  model: string;
  blueprintId: string;
  buildId: string;
  threadId?: string | null;
}): Promise<{ result: unknown; error: string | null; putBack: PutBackNote | null }> {
  try {
    const result = await invokeCommand('executor_run', {
      projectPath: a.projectPath,
      projectId: a.projectId,
      provider: a.provider,
      model: a.model,
      blueprintId: a.blueprintId,
      buildId: a.buildId,
      threadId: a.threadId ?? null,
    });
    const r = result && typeof result === 'object' ? (result as Record<string, unknown>) : null;
    const putBack = readPutBack(r?.put_back);
    // A build that failed after an interrupted one's files were put back answers both sentences.
    if (r && typeof r.failed === 'string') return { result: null, error: plainWords('build', r.failed), putBack };
    return { result, error: null, putBack };
  } catch (failure) {
    return { result: null, error: plainWords('build', failure), putBack: null };
  }
}

/** What was put back of a build interrupted before this start; null for nothing. */
export async function restoreInterruptedBuild(projectPath: string, projectId: string): Promise<PutBackNote | null> {
  try {
    return readPutBack(await invokeCommand('restore_interrupted_build', { projectPath, projectId }));
  } catch {
    return null;
  }
}

export function executorStop(buildId: string): Promise<void> {
  return invokeCommand('executor_stop', { buildId }).then(ignore, ignore);
}

export function planBuildCheck(projectId: string, blueprintId: string): Promise<string | null> {
  return invokeCommand<string | null>('plan_build_check', { projectId, blueprintId }).then(
    (v) => v ?? null,
    () => null,
  );
}

export function revealPlanKey(projectPath: string): Promise<void> {
  return invokeCommand('reveal_plan_key', { projectPath }).then(ignore, ignore);
}

export function planKeyToReveal(projectPath: string): Promise<string | null> {
  return invokeCommand<string | null>('plan_key_to_reveal', { projectPath }).then(
    (v) => v ?? null,
    () => null,
  );
}

export async function verifyReceipt(projectPath: string, receiptId: string): Promise<VerificationResult> {
  let answer: unknown;
  try {
    answer = await invokeCommand('verify_receipt', { projectPath, receiptId });
  } catch (failure) {
    return {
      receipt_id: receiptId,
      outcome: 'failed',
      error: plainWords('buildCheck', failure),
      plan_binding: { binding: 'cannot_check', detail: "No plan check: the request didn't finish." },
    };
  }
  if (isVerification(answer)) return answer;
  return {
    receipt_id: receiptId,
    outcome: 'failed',
    error: 'malformed verification response',
    plan_binding: { binding: 'cannot_check', detail: 'No plan check: the answer was unreadable.' },
  };
}

function isVerification(v: unknown): v is VerificationResult {
  if (!v || typeof v !== 'object') return false;
  const a = v as Record<string, unknown>;
  const pb = a.plan_binding as Record<string, unknown> | null | undefined;
  return (
    typeof a.receipt_id === 'string' &&
    (a.outcome === 'verified' || a.outcome === 'failed' || a.outcome === 'signer_not_held') &&
    'error' in a &&
    (a.error === null || typeof a.error === 'string') &&
    !!pb &&
    typeof pb === 'object' &&
    (pb.binding === 'matches' || pb.binding === 'differs' || pb.binding === 'cannot_check') &&
    typeof pb.detail === 'string'
  );
}

// ---- threads ----

/** The saved form of a thread's messages, as `session_save` takes them. */
export function toSnakeMessages(messages: SavedMessage[], now = new Date().toISOString()): Array<Record<string, unknown>> {
  return messages.map((m) => {
    const out: Record<string, unknown> = {
      role: m.role,
      content: m.content,
      timestamp: m.timestamp ?? m.sentAt ?? now,
    };
    if (typeof m.sentAt === 'string') out.sent_at = m.sentAt;
    if (m.isError === true) out.is_error = true;
    if (m.sendFailed === true) out.send_failed = true;
    if (m.sendStopped === true) out.send_stopped = true;
    if (typeof m.lookedAt === 'string' && m.lookedAt !== '') out.looked_at = m.lookedAt;
    return out;
  });
}

// A thread list asked for while the same one is on its way shares its answer (the first screen asks
// for it from the conversation, the sidebar and the title at once), unless a thread was saved,
// renamed or deleted after it was asked for.
let threadWrites = 0;
const listsOnTheirWay = new Map<string, { writes: number; answer: Promise<SessionListItem[]> }>();

function writingThreads<T>(write: () => Promise<T>): Promise<T> {
  threadWrites += 1;
  return write().finally(() => {
    threadWrites += 1;
  });
}

export function sessionSave(a: Parameters<typeof saveSession>[0]): Promise<SessionStatus> {
  return writingThreads(() => saveSession(a));
}

async function saveSession(a: {
  projectId: string;
  sessionId: string;
  provider: string;
  model: string;
  title: string;
  messages: SavedMessage[];
  blueprint: unknown;
  result: unknown;
  cycles: unknown[] | null;
  builderProvider: string | null;
  builderModel: string | null;
}): Promise<SessionStatus> {
  try {
    return await invokeCommand<SessionStatus>('session_save', {
      projectId: a.projectId,
      sessionId: a.sessionId,
      provider: a.provider,
      model: a.model,
      title: a.title,
      messagesJson: JSON.stringify(toSnakeMessages(a.messages)),
      blueprintJson: JSON.stringify(a.blueprint ?? null),
      resultJson: JSON.stringify(a.result ?? null),
      cyclesJson: JSON.stringify(a.cycles ?? []),
      builderProvider: a.builderProvider,
      builderModel: a.builderModel,
    });
  } catch (failure) {
    return { session_id: a.sessionId, status: 'error: ' + plainErrorText(failure) };
  }
}

/** Passes its failure on. */
export function sessionLoad(projectId: string, sessionId: string): Promise<unknown> {
  return invokeCommand('session_load', { projectId, sessionId });
}

export function sessionList(projectId: string): Promise<SessionListItem[]> {
  const going = listsOnTheirWay.get(projectId);
  if (going && going.writes === threadWrites) return going.answer.then((list) => list.slice());
  const answer = invokeCommand<SessionListItem[]>('session_list', { projectId }).then(
    (v) => (Array.isArray(v) ? v : []),
    () => [],
  );
  const entry = { writes: threadWrites, answer };
  listsOnTheirWay.set(projectId, entry);
  void answer.then(() => {
    if (listsOnTheirWay.get(projectId) === entry) listsOnTheirWay.delete(projectId);
  });
  return answer.then((list) => list.slice());
}

export function sessionRename(projectId: string, sessionId: string, title: string): Promise<SessionStatus> {
  return writingThreads(() =>
    invokeCommand<SessionStatus>('session_rename', { projectId, sessionId, title }).catch((failure) => ({
      session_id: sessionId,
      status: 'error: ' + plainErrorText(failure),
    })),
  );
}

export function sessionDelete(projectId: string, sessionId: string): Promise<SessionStatus> {
  return writingThreads(() =>
    invokeCommand<SessionStatus>('session_delete', { projectId, sessionId }).catch((failure) => ({
      session_id: sessionId,
      status: 'error: ' + plainErrorText(failure),
    })),
  );
}

// ---- projects ----

export async function listProjects(): Promise<ProjectListItem[]> {
  return (await listProjectsChecked()).projects;
}

export async function openProjectDialog(): Promise<{ project: ProjectMutationResponse | null; error: string | null }> {
  try {
    return { project: await invokeCommand<ProjectMutationResponse | null>('open_project_dialog'), error: null };
  } catch (failure) {
    return { project: null, error: plainWords('openProject', failure) };
  }
}

export async function createProjectDialog(): Promise<{ project: ProjectMutationResponse | null; error: string | null }> {
  try {
    return { project: await invokeCommand<ProjectMutationResponse | null>('create_project_dialog'), error: null };
  } catch (failure) {
    return { project: null, error: plainWords('createProject', failure) };
  }
}

export function revealProjectFolder(projectId: string): Promise<void> {
  return invokeCommand('reveal_project_folder', { projectId }).then(ignore, ignore);
}

export function tabIconGet(projectId: string): Promise<TabIcon | null> {
  return invokeCommand<TabIcon | null>('tab_icon_get', { projectId }).then(
    (v) => v ?? null,
    () => null,
  );
}

export async function tabIconPick(projectId: string): Promise<TabIcon | null> {
  await invokeCommand('tab_icon_pick', { projectId }).catch(ignore);
  return tabIconGet(projectId);
}

export function tabIconClear(projectId: string): Promise<TabIcon | null> {
  return invokeCommand<TabIcon | null>('tab_icon_clear', { projectId }).then(
    (v) => v ?? null,
    () => null,
  );
}

// ---- founder and keys ----

/** Passes its failure on; the caller shows plainWords('founder', …). */
export function founderSet(name: string, email: string): Promise<Founder> {
  return invokeCommand<Founder>('founder_set', { name, email });
}

export function providerVerifyKey(provider: string, key: string): Promise<void> {
  return invokeCommand('provider_verify_key', { provider, key }).then(ignore);
}

export function keychainStore(provider: string, key: string): Promise<void> {
  return invokeCommand('keychain_store', { provider, key }).then(ignore);
}

export function keychainDelete(provider: string): Promise<void> {
  return invokeCommand('keychain_delete', { provider }).then(ignore);
}

export function openKeyGuide(provider: string): Promise<void> {
  return invokeCommand('open_key_guide', { provider }).then(ignore);
}

// ---- help and updates ----

export function openHelpEmail(): Promise<void> {
  return invokeCommand('open_help_email').then(ignore);
}

export function revealLogFile(): Promise<void> {
  return invokeCommand('reveal_log_file').then(ignore);
}

const VERSION = /^\d+\.\d+\.\d+$/;

export function updateNoticeCheck(dismissed: string | null): Promise<UpdateNotice | null> {
  return invokeCommand<UpdateNotice | null>('update_notice_check', {
    dismissed: dismissed !== null && VERSION.test(dismissed) ? dismissed : null,
  });
}

export function openUpdateDownload(url: string): Promise<void> {
  return invokeCommand('open_update_download', { url }).then(ignore, ignore);
}

// ---- dashboard and decisions ----

/** Passes its failure on. */
export function bridgeRead(projects: Array<{ id: string; name: string }>): Promise<unknown> {
  return invokeCommand('bridge_read', { projects });
}

/** Passes its failure on; the caller shows plainWords('decisions', …). */
export function truthListDecisions(projectId: string, status: string | null = null): Promise<unknown> {
  return invokeCommand('truth_list_decisions', { projectId, status });
}

/** Passes its failure on. */
export function truthCreateDecision(projectId: string, draft: unknown, buildSave: string | null = null): Promise<unknown> {
  return invokeCommand('truth_create_decision', { projectId, draft, buildSave });
}

/** Passes its failure on; the caller shows plainWords('undo', …). */
export function truthPromoteDecision(projectId: string, decisionId: string, status: string): Promise<unknown> {
  return invokeCommand('truth_promote_decision', { projectId, decisionId, status });
}
