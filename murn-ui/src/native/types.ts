// Shapes of the native side's answers, as far as the interface reads them.

export interface Founder {
  name: string;
  email: string;
  asked: boolean;
}

export interface ProjectListItem {
  id: string;
  name: string;
  path: string;
  created_at: string;
}

export interface ProjectMutationResponse {
  project_id: string;
  name: string;
  status: string;
  path: string;
}

export interface SessionListItem {
  id: string;
  created_at?: string;
  updated_at?: string;
  provider?: string;
  model?: string;
  message_count?: number;
  preview?: string;
  title?: string;
}

export interface SessionStatus {
  session_id: string;
  status: string;
}

export interface TabIcon {
  url: string;
  picked: boolean;
}

export interface HistoryMessage {
  role: 'user' | 'assistant';
  content: string;
}

export interface ChatError {
  type: string;
  message: string;
  provider_code?: number | null;
}

export interface ChatResponse {
  content?: string | null;
  model?: string | null;
  provider: string;
  finish_reason?: string | null;
  usage?: unknown;
  error?: ChatError | null;
  proposal?: unknown;
  proposal_rejected?: { message: string } | null;
  plan_requested?: boolean;
  read_request?: unknown;
  files_read?: string[];
  files_refused?: Array<{ path: string; reason: string }>;
}

export interface ArchitectResponse {
  blueprint?: unknown;
  error?: string | null;
}

export interface PlanBinding {
  binding: 'matches' | 'differs' | 'cannot_check';
  detail: string;
}

export interface VerificationResult {
  receipt_id: string;
  outcome: 'verified' | 'failed' | 'signer_not_held';
  error: string | null;
  plan_binding: PlanBinding;
  plan_in_commit?: unknown;
}

export interface UpdateNotice {
  version: string;
  title: string;
  text: string;
  image?: string | null;
  image_data?: string | null;
  download_url: string;
}

export interface SavedMessage {
  role: string;
  content: string;
  sentAt?: string | null;
  timestamp?: string;
  isError?: boolean;
  sendFailed?: boolean;
  sendStopped?: boolean;
  lookedAt?: string;
}
