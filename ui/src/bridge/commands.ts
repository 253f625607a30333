// Every native command the page may call, with its arguments and its answer. Components call the
// functions below, never `invoke` with a name of their own: a misspelt command or a wrong argument
// key is then a compile error instead of a rejection at run time.
import { invoke } from './index';

export interface ToolAvailability {
  id: string;
  available: boolean;
}

export interface ProjectFolderInfo {
  name: string;
  path: string;
}

export interface ReceivedFileInfo {
  /** Whole seconds since the epoch; 0 when unreadable. */
  modified: number;
  name: string;
  path: string;
  /** Bytes. */
  size: number;
}

/** Capture settings; the snake_case keys are those of the settings file. */
export interface WebcamSettings {
  video_device: string;
  audio_device: string;
  resolution: string;
  framerate: number;
}

export interface WebcamStatus {
  localIp: string;
  port: number;
  running: boolean;
  settings: WebcamSettings;
  streamUrl: string;
  token: string;
  /** Why the last capture ended before its first picture (ffmpeg's complaint); null otherwise. */
  stopReason: string | null;
}

export interface DeviceInfo {
  index: string;
  name: string;
}

export interface DeviceList {
  videoDevices: DeviceInfo[];
  audioDevices: DeviceInfo[];
}

/** A missing key and null both leave that setting as it is. */
export interface WebcamConfigureArgs {
  videoDevice?: string | null;
  audioDevice?: string | null;
  resolution?: string | null;
  framerate?: number | null;
}

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

type NoArgs = Record<string, never>;

/** Name, arguments (camelCase keys, as sent) and answer of each native command. */
export interface Commands {
  create_pty: Command<{ id: string; rows: number; cols: number; cwd: string | null }, string>;
  write_pty: Command<{ id: string; data: string }, null>;
  resize_pty: Command<{ id: string; rows: number; cols: number }, null>;
  close_pty: Command<{ id: string }, null>;
  /** Output the emulator has processed since the last acknowledgement, in string length units. */
  ack_pty: Command<{ id: string; processed: number; window?: number }, null>;
  kill_tmux_session: Command<{ name: string }, null>;
  list_tmux_sessions: Command<NoArgs, string[]>;
  get_tmux_path: Command<NoArgs, string>;
  tmux_scroll: Command<{ session: string; lines: number }, null>;
  check_tools: Command<{ tools: string[] }, ToolAvailability[]>;
  list_quorfiles: Command<NoArgs, ReceivedFileInfo[]>;
  read_clipboard: Command<NoArgs, string>;
  write_clipboard: Command<{ text: string }, null>;
  list_project_folders: Command<NoArgs, ProjectFolderInfo[]>;
  create_project_folder: Command<{ name: string }, string>;
  capture_screenshot: Command<NoArgs, string>;
  wake_display: Command<NoArgs, null>;
  api_proxy: Command<{ path: string; body: Record<string, string>; token: string }, string>;
  transcribe_audio: Command<{ audioData: number[] }, string>;
  webcam_status: Command<NoArgs, WebcamStatus>;
  webcam_token: Command<NoArgs, string>;
  webcam_devices: Command<NoArgs, DeviceList>;
  webcam_configure: Command<WebcamConfigureArgs, { settings: WebcamSettings; status: 'ok' }>;
  webcam_start: Command<NoArgs, { status: 'started' }>;
  webcam_stop: Command<NoArgs, { status: 'stopped' }>;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandAnswer<K extends CommandName> = Commands[K]['answer'];

// Written out so the list can be checked against the table in both directions.
const names = {
  create_pty: 0, write_pty: 0, resize_pty: 0, close_pty: 0, ack_pty: 0, kill_tmux_session: 0, list_tmux_sessions: 0,
  get_tmux_path: 0, tmux_scroll: 0, check_tools: 0, list_quorfiles: 0, read_clipboard: 0, write_clipboard: 0,
  list_project_folders: 0, create_project_folder: 0, capture_screenshot: 0, wake_display: 0, api_proxy: 0,
  transcribe_audio: 0, webcam_status: 0, webcam_token: 0, webcam_devices: 0, webcam_configure: 0,
  webcam_start: 0, webcam_stop: 0,
} satisfies Record<CommandName, 0>;

export const commandNames = Object.keys(names) as CommandName[];

/** Rejections carry the native error text. */
export function call<K extends CommandName>(cmd: K, args: CommandArgs<K>): Promise<CommandAnswer<K>> {
  return invoke<CommandAnswer<K>>(cmd, args as Record<string, unknown>);
}

const none: NoArgs = {};

// ---- terminal ----

export const createPty = (args: CommandArgs<'create_pty'>) => call('create_pty', args);
export const writePty = (args: CommandArgs<'write_pty'>) => call('write_pty', args);
export const resizePty = (args: CommandArgs<'resize_pty'>) => call('resize_pty', args);
export const closePty = (args: CommandArgs<'close_pty'>) => call('close_pty', args);
export const ackPty = (args: CommandArgs<'ack_pty'>) => call('ack_pty', args);
export const killTmuxSession = (args: CommandArgs<'kill_tmux_session'>) => call('kill_tmux_session', args);
export const listTmuxSessions = () => call('list_tmux_sessions', none);
export const getTmuxPath = () => call('get_tmux_path', none);
export const tmuxScroll = (args: CommandArgs<'tmux_scroll'>) => call('tmux_scroll', args);

// ---- desktop ----

export const checkTools = (args: CommandArgs<'check_tools'>) => call('check_tools', args);
export const listQuorfiles = () => call('list_quorfiles', none);
export const readClipboard = () => call('read_clipboard', none);
export const writeClipboard = (args: CommandArgs<'write_clipboard'>) => call('write_clipboard', args);
export const listProjectFolders = () => call('list_project_folders', none);
export const createProjectFolder = (args: CommandArgs<'create_project_folder'>) => call('create_project_folder', args);
export const captureScreenshot = () => call('capture_screenshot', none);
export const wakeDisplay = () => call('wake_display', none);
export const apiProxy = (args: CommandArgs<'api_proxy'>) => call('api_proxy', args);
export const transcribeAudio = (args: CommandArgs<'transcribe_audio'>) => call('transcribe_audio', args);

// ---- webcam ----

export const webcamStatus = () => call('webcam_status', none);
export const webcamToken = () => call('webcam_token', none);
export const webcamDevices = () => call('webcam_devices', none);
export const webcamConfigure = (args: CommandArgs<'webcam_configure'>) => call('webcam_configure', args);
export const webcamStart = () => call('webcam_start', none);
export const webcamStop = () => call('webcam_stop', none);
