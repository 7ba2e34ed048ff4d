// The conversation's records in memory. The saved form (snake_case) is made
// by the thread save.

import type { CatalogueEntry } from '../native/models';

export type MessageAction = { label: string; kind: 'build'; blueprintId: string } | { label: string; kind: 'revealPlanKey' };

export interface Message {
  role: 'user' | 'assistant';
  content: string;
  sentAt?: string | null;
  timestamp?: string;
  isError?: boolean;
  sendFailed?: boolean;
  sendStopped?: boolean;
  lookedAt?: string;
  legacyError?: boolean;
  action?: MessageAction;
}

export interface PlanStep {
  order?: number;
  title?: string;
  description?: string;
  files_to_create?: string[];
  files_to_modify?: string[];
  tests_required?: string[];
  added_by_murn?: boolean;
  added_because?: string | null;
}

export interface PlanDecision {
  title?: string;
  decision?: string;
  rationale?: string;
  consequences?: string[];
  tags?: string[];
  design_values?: Array<{ kind?: string; role?: string; value?: string }>;
}

/** A plan as the service answers it; only the fields read here are named. */
export interface Blueprint {
  id: string;
  title?: string;
  summary?: string;
  overview?: string;
  request?: string;
  status?: string;
  done_line?: string;
  estimated_complexity?: string;
  steps?: PlanStep[];
  edge_case_sweep?: Array<{ state?: string; scenario?: string; handling?: string }>;
  self_critique?: { weaknesses?: string[]; missing?: string[]; assumptions?: string[]; improvements?: string[] };
  risks?: string[];
  decision?: PlanDecision | null;
  [key: string]: unknown;
}

export interface ReportedFinding {
  finding?: string;
  path?: string;
  role?: string;
  found?: string;
  decided?: string;
  kind?: string;
  why?: string;
  count?: number;
  value?: string;
  [key: string]: unknown;
}

export interface BuildReceipt {
  id?: string;
  plan_in_commit?: unknown;
  model_provider?: string;
  model_id?: string;
  timestamp?: string;
  [key: string]: unknown;
}

/** The answer of a build that wrote its files. */
export interface BuildResult {
  files_written?: string[];
  test_results?: { status?: string; passed?: number; failed?: number; output?: string };
  git_commit?: string | null;
  /** null when the build was saved but its record could not be written. */
  receipt?: BuildReceipt | null;
  error?: string | null;
  corrections?: unknown[] | null;
  repo_notice?: string | null;
  findings?: ReportedFinding[];
  page_check_stopped?: string;
  [key: string]: unknown;
}

export interface BuildApproval {
  text: string;
  sent_at: string | null;
  via: 'tapped' | 'typed' | 'command';
}

export interface BuildCycle {
  blueprint: Blueprint | null;
  result: BuildResult | null;
  error: string | null;
  timestamp: string;
  completed_at: string | null;
  approval?: BuildApproval;
}

export interface ThreadState {
  lastBlueprintId: string | null;
  isReplying: boolean;
  isBuilding: boolean;
  isPlanning: boolean;
  blueprint: Blueprint | null;
  result: BuildResult | null;
  error: null;
  cycles: BuildCycle[];
}

export interface ThreadOperation {
  origin: string;
  kind: 'chat' | 'plan' | 'build' | 'compact';
  buildId?: string;
  sentAt?: string | null;
}

export interface ModelChoice {
  planner: CatalogueEntry | null;
  builder: CatalogueEntry | null;
}

export const emptyThreadState = (): ThreadState => ({
  lastBlueprintId: null,
  isReplying: false,
  isBuilding: false,
  isPlanning: false,
  blueprint: null,
  result: null,
  error: null,
  cycles: [],
});
