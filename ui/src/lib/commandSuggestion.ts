// Turns a short English phrase into one suggested shell command: the local phrase table first,
// then a creative request that makes a prompt for `claude`, else a translation by the web
// service, whose answer alone is screened against the deny-list.
import { apiProxy } from '../bridge/commands';
import { creativePrefixes, dangerousPatterns, localCommands } from './commandTables';
import { shellQuote } from './shellWords';

export interface CommandSuggestion {
  command: string;
  /** Absent when the web service's reply carried none. */
  explanation?: string;
  /** Whatever rating the web service gave; absent when it gave none. */
  safety?: string;
  blocked: boolean;
  blockReason?: string;
  creative?: true;
}

export interface DangerVerdict {
  blocked: boolean;
  blockReason?: string;
}

export const APP_TOKEN_KEY = 'quor-app-token';

/** Fixed when the interface is built; empty unless the build was given one. */
export const defaultAppToken: string = __QUOR_DEFAULT_APP_TOKEN__;

/** Lower case, trimmed, and every "." dropped (after the trim, so "ls ." keeps its blank). */
export function normalizePhrase(phrase: string): string {
  return phrase.toLowerCase().trim().replace(/\./g, '');
}

export function matchLocalCommand(phrase: string): CommandSuggestion | undefined {
  const text = normalizePhrase(phrase);
  for (const row of localCommands) {
    for (const p of row.patterns) {
      if (text === p || text === `please ${p}` || text === `${p} please`) {
        return { command: row.command, explanation: row.explanation, safety: row.safety, blocked: false };
      }
    }
  }
  return undefined;
}

export function isCreativeRequest(phrase: string): boolean {
  const text = normalizePhrase(phrase);
  return creativePrefixes.some((prefix) => text === prefix || text.startsWith(`${prefix} `));
}

export function checkDangerousCommand(command: string): DangerVerdict {
  const text = command.trim();
  for (const { pattern, reason } of dangerousPatterns) {
    if (pattern.test(text)) return { blocked: true, blockReason: reason };
  }
  return { blocked: false };
}

export function getAppToken(): string {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(APP_TOKEN_KEY);
  } catch {
    // storage disabled: the build's token stands
  }
  return stored ? stored : defaultAppToken;
}

/** Resolves with the reply body as text; rejects with `api_proxy`'s error text, unchanged. */
export function callWebService(path: string, body: { text: string }): Promise<string> {
  return apiProxy({ path, body, token: getAppToken() });
}

// The suggestion is typed into a terminal, where the line editor acts on control characters
// before the shell reads any quoting (^U erases the line typed so far, ^H a character), so a
// reply holding one could run something other than what the user reviewed. Line breaks stay:
// inside quotes they are part of the word, and a translated command may span lines.
// eslint-disable-next-line no-control-regex
const TYPED_CONTROL_CHARS = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/;

function requireTypableText(value: unknown, what: string): string {
  if (typeof value !== 'string') throw new TypeError(`The web service's reply has no ${what} text`);
  if (TYPED_CONTROL_CHARS.test(value)) {
    throw new Error(`The web service's ${what} holds control characters and was not used`);
  }
  return value;
}

function replyObject(text: string): Record<string, unknown> {
  const reply: unknown = JSON.parse(text);
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) {
    throw new TypeError("The web service's reply is not an object");
  }
  return reply as Record<string, unknown>;
}

const optionalText = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export async function requestCreativeCommand(phrase: string): Promise<CommandSuggestion> {
  const reply = replyObject(await callWebService('/api/creative', { text: phrase }));
  const prompt = requireTypableText(reply.prompt, 'prompt');
  return {
    command: `claude ${shellQuote(prompt)}`,
    explanation: optionalText(reply.explanation),
    safety: 'safe',
    blocked: false,
    creative: true,
  };
}

export async function requestTranslation(phrase: string): Promise<Record<string, unknown>> {
  return replyObject(await callWebService('/api/translate', { text: phrase }));
}

export async function translateCommand(phrase: string): Promise<CommandSuggestion> {
  const local = matchLocalCommand(phrase);
  if (local) return local;
  if (isCreativeRequest(phrase)) return requestCreativeCommand(phrase);

  const reply = await requestTranslation(phrase);
  const command = requireTypableText(reply.command, 'command').trim();
  const explanation = optionalText(reply.explanation);
  const verdict = checkDangerousCommand(command);
  if (verdict.blocked) {
    return { command, explanation, safety: 'dangerous', blocked: true, blockReason: verdict.blockReason };
  }
  return { command, explanation, safety: optionalText(reply.safety), blocked: false };
}
